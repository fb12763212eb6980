#include "pkg/mnet/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/mconc/eventually.h"
#include "pkg/mnet/prefix_conn.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/test_pair.h"
#include "pkg/mnet/test_trickle.h"

namespace vellicor::mnet {
namespace {

using namespace std::chrono_literals;

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string ReadN(Conn& c, size_t n) {
  std::vector<uint8_t> buf(n);
  Error err = ReadFull(c, buf);
  return err ? "error: " + err.Text() : Text(buf);
}

struct Pki {
  PemPair pem;
  std::shared_ptr<const TlsContext> server;
  std::shared_ptr<CertPool> roots;
};

Pki MakePki(SelfSignedOptions opts = {}) {
  Pki pki;
  auto pem = GenerateSelfSigned(opts);
  EXPECT_TRUE(pem.has_value()) << pem.error().Text();
  pki.pem = *pem;
  auto cert = Certificate::FromPem(pem->cert_pem, pem->key_pem);
  EXPECT_TRUE(cert.has_value()) << cert.error().Text();
  TlsConfig config;
  config.certificates.push_back(*cert);
  auto server = TlsContext::NewServer(config);
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  pki.server = *server;
  pki.roots = std::make_shared<CertPool>();
  EXPECT_FALSE(pki.roots->AppendPem(pem->cert_pem));
  return pki;
}

std::shared_ptr<const TlsContext> ClientCtx(const Pki& pki, bool skip_verify = false,
                                            bool trust = true) {
  TlsConfig config;
  if (trust) config.root_cas = pki.roots;
  config.insecure_skip_verify = skip_verify;
  auto ctx = TlsContext::NewClient(config);
  EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
  return *ctx;
}

struct TlsPair {
  TcpPair tcp;
  std::shared_ptr<TlsConn> client;
  std::shared_ptr<TlsConn> server;
};

// Handshakes both sides over a fresh loopback pair; returns the client's handshake error.
Error Connect(TlsPair& p, const Pki& pki, std::shared_ptr<const TlsContext> client_ctx,
              std::string_view server_name, std::shared_ptr<Conn> server_raw = nullptr) {
  if (!p.tcp.client) p.tcp = MakeTcpPair();
  p.server = *TlsConn::Server(server_raw ? server_raw : p.tcp.server, pki.server);
  auto server_hs = std::async(std::launch::async, [&] { return p.server->Handshake(); });
  auto client = TlsConn::Client(p.tcp.client, std::move(client_ctx), server_name);
  if (!client) {
    p.tcp.client->Close();
    server_hs.get();
    return client.error();
  }
  p.client = *client;
  Error err = p.client->Handshake();
  if (err) p.tcp.client->Close();  // the server may still wait for the client's answer
  server_hs.get();
  return err;
}

TEST(Tls, RoundTripWithSelfSignedCertificate) {
  Pki pki = MakePki();
  TlsPair p;
  ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  EXPECT_EQ(p.server->RequestedServerName(), "localhost");
  EXPECT_EQ(p.client->Version(), "TLSv1.3");
  auto echo = std::async(std::launch::async, [&] {
    std::string got = ReadN(*p.server, 4);
    p.server->WriteString(got + "-pong");
    return got;
  });
  ASSERT_TRUE(p.client->WriteString("ping"));
  EXPECT_EQ(ReadN(*p.client, 9), "ping-pong");
  EXPECT_EQ(echo.get(), "ping");
  // close_notify reads as the end of the stream.
  ASSERT_FALSE(p.server->Close());
  uint8_t b[1];
  auto r = p.client->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), merrors::ErrEOF);
}

TEST(Tls, ReadableWaitSeesBytesAlreadyDecrypted) {
  Pki pki = MakePki();
  TlsPair p;
  ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  ASSERT_TRUE(p.client->WriteString("abcdef"));
  EXPECT_EQ(ReadN(*p.server, 2), "ab");
  // The rest of the record waits inside the TLS layer, not in the socket: the wait must end
  // without another byte from the client.
  for (const char* want : {"cdef", "gh"}) {
    std::promise<void> fired;
    p.server->OnReadable([&fired] { fired.set_value(); });
    if (std::string_view(want) == "gh") {
      ASSERT_TRUE(p.client->WriteString("gh"));
    }
    ASSERT_EQ(fired.get_future().wait_for(30s), std::future_status::ready) << want;
    EXPECT_EQ(ReadN(*p.server, std::string_view(want).size()), want);
  }
}

// Counts a server's steps, so that a trickling client can send each byte once the step for the
// one before is over.
class StepCount {
 public:
  void Bump() {
    std::lock_guard lock(mu_);
    ++n_;
    changed_.notify_all();
  }
  // False when the count did not reach `n` within the bound.
  bool Reaches(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t n_ = 0;
};

// Waits, bounded, until `conn`'s readable wait fires.
bool Readable(Conn& conn) {
  auto fired = std::make_shared<std::promise<void>>();
  auto future = fired->get_future();
  conn.OnReadable([fired] { fired->set_value(); });
  return future.wait_for(30s) == std::future_status::ready;
}

// A client sends its handshake and then a record one byte at a time, each byte once the server's
// step for the one before is over: every step takes the one byte that has come and returns
// without waiting for the next (one that waited would fail at the read deadline).
TEST(Tls, StepsTakeWhatHasComeAndNeverWait) {
  Pki pki = MakePki();
  TcpPair tcp = MakeTcpPair();
  tcp.server->SetReadDeadline(In(30s));
  StepCount steps;
  auto trickle = std::make_shared<TrickleConn>(
      tcp.client, [&steps](size_t sent) { return steps.Reaches(sent); });
  auto client = *TlsConn::Client(trickle, ClientCtx(pki), "localhost");
  auto server = *TlsConn::Server(tcp.server, pki.server);
  auto client_hs = std::async(std::launch::async, [&] { return client->Handshake(); });
  TlsConn::Step step = TlsConn::Step::kWantsMore;
  size_t taken = 0;
  for (int i = 0; i < 10000 && step == TlsConn::Step::kWantsMore; ++i) {
    ASSERT_TRUE(Readable(*server));
    step = server->HandshakeStep();
    ++taken;
    steps.Bump();
  }
  ASSERT_EQ(step, TlsConn::Step::kDone) << server->Handshake().Text();
  ASSERT_FALSE(client_hs.get());
  EXPECT_EQ(taken, trickle->sent.load()) << "one step per byte";
  EXPECT_GT(taken, 100u);
  EXPECT_EQ(server->HandshakeStep(), TlsConn::Step::kDone);

  // Right after the handshake nothing more has come: nothing to decrypt, and no wait.
  uint8_t buf[64];
  auto n = server->ReadStep(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  const size_t handshake_bytes = trickle->sent;
  auto writer = std::async(std::launch::async, [&] { return client->WriteString("ping"); });
  std::string got;
  size_t incomplete = 0;
  for (int i = 0; i < 10000 && got.empty(); ++i) {
    ASSERT_TRUE(Readable(*server));
    n = server->ReadStep(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) ++incomplete;
    got.assign(buf, buf + *n);
    steps.Bump();
  }
  EXPECT_EQ(got, "ping");
  ASSERT_TRUE(writer.get().has_value());
  EXPECT_EQ(incomplete + 1, trickle->sent - handshake_bytes) << "one step per byte of the record";
}

// A peer that does not speak TLS fails the stepped handshake at its first bytes; afterwards the
// connection's readable wait ends at once, and Read and ReadStep report the failure.
TEST(Tls, HandshakeStepFailsOnPlainText) {
  Pki pki = MakePki();
  TcpPair tcp = MakeTcpPair();
  tcp.server->SetReadDeadline(In(30s));
  auto server = *TlsConn::Server(tcp.server, pki.server);
  uint8_t buf[8];
  EXPECT_FALSE(server->ReadStep(buf).has_value()) << "no handshake yet";
  ASSERT_TRUE(tcp.client->WriteString("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Readable(*server));
  ASSERT_EQ(server->HandshakeStep(), TlsConn::Step::kFailed);
  Error err = server->Handshake();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("tls: ")) << err.Text();
  EXPECT_EQ(server->HandshakeStep(), TlsConn::Step::kFailed);
  ASSERT_TRUE(Readable(*server));
  auto r = server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), err.Text());
  EXPECT_FALSE(server->ReadStep(buf).has_value());
}

TEST(Tls, LargeWriteArrivesWhole) {
  Pki pki = MakePki();
  TlsPair p;
  ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  auto writer = std::async(std::launch::async, [&] { return p.client->WriteString(big); });
  EXPECT_TRUE(ReadN(*p.server, big.size()) == big);
  auto n = writer.get();
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, big.size());
}

// A writer that holds no thread: the records the socket cannot take are held and go out from the
// poller; a blocking write after them keeps its place in the stream.
TEST(Tls, APeerThatDoesNotReadGetsHeldRecordsInOrder) {
  Pki pki = MakePki();
  TlsPair p;
  ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  ShrinkBuffers(*p.tcp.server);
  const std::vector<uint8_t> data = CountingBytes(2 << 20);
  PolledWriter w(p.server, data, 64 << 10);
  w.Start();
  ASSERT_TRUE(mconc::Eventually([&] { return w.waits() >= 1; }));
  EXPECT_LT(w.taken(), data.size());
  auto reading = std::async(std::launch::async, [&] { return ReadN(*p.client, data.size() + 3); });
  ASSERT_TRUE(w.Ended());
  EXPECT_FALSE(w.outcome());
  EXPECT_TRUE(p.server->WriteString("end").has_value());
  EXPECT_TRUE(reading.get() == Text(data) + "end");
}

TEST(Tls, AWaitingWriteEndsAtItsDeadlineAndAfterClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "deadline");
    Pki pki = MakePki();
    TlsPair p;
    ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
    ShrinkBuffers(*p.tcp.server);
    PolledWriter w(p.server, CountingBytes(2 << 20), 64 << 10);
    w.Start();
    ASSERT_TRUE(mconc::Eventually([&] { return w.waits() >= 1; }));
    if (close) {
      p.server->Close();
    } else {
      p.server->SetWriteDeadline(In(50ms));
    }
    ASSERT_TRUE(w.Ended());
    const Error err = w.outcome();
    EXPECT_TRUE(merrors::Is(err, close ? merrors::ErrClosed : merrors::ErrTimeout))
        << (err ? err.Text() : "no error");
  }
}

// Writes of many shapes (pieces smaller than a record, records split across pieces, whole records
// inside one piece, more than is sent at a time) reach a reader that takes a thousand bytes at a
// time through small socket buffers, so that the sends meet a full socket, byte for byte.
TEST(Tls, WritevShapesArriveExactlyAtASlowReader) {
  constexpr size_t kRecord = 16384;
  struct Case {
    const char* name;
    std::vector<size_t> parts;
  };
  const Case cases[] = {
      {"frame head, 64 KiB piece, tail", {20, 64 << 10, 10}},
      {"one record exactly", {kRecord}},
      {"a byte short of a record, then the byte", {kRecord - 1, 1}},
      {"a byte, then a record", {1, kRecord}},
      {"a record and a byte", {kRecord + 1}},
      {"empty pieces between", {0, 5, 0, kRecord, 0}},
      {"tiny pieces", std::vector<size_t>(300, 7)},
      {"records split across pieces", {5000, 30000, 3, 70000, 16381}},
      {"more than one send", {3, 300000, 7, 140000}},
  };
  Pki pki = MakePki();
  TlsPair p;
  ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  for (const auto& conn : {p.tcp.server, p.tcp.client}) {
    ASSERT_FALSE(conn->WithFd([](int fd) -> Error {
      const int small = 16384;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      return {};
    }));
  }
  uint32_t seed = 1;
  auto fill = [&seed](std::string& s) {
    for (char& c : s) {
      seed = seed * 1103515245 + 12345;
      c = static_cast<char>(seed >> 23);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    std::string joined;
    for (size_t n : c.parts) {
      pieces.emplace_back(n, '\0');
      fill(pieces.back());
      joined += pieces.back();
    }
    std::vector<ConstBytes> bufs;
    for (const std::string& piece : pieces) {
      bufs.emplace_back(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    }
    auto writer = std::async(std::launch::async, [&] { return p.server->Writev(bufs); });
    std::string got;
    std::vector<uint8_t> buf(1000);
    while (got.size() < joined.size()) {
      auto n = p.client->Read(
          std::span<uint8_t>(buf).first(std::min(buf.size(), joined.size() - got.size())));
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    auto written = writer.get();
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_EQ(*written, joined.size());
    EXPECT_TRUE(got == joined) << "the bytes read differ from those written";
  }
}

TEST(Tls, Verification) {
  Pki pki = MakePki();
  struct Case {
    const char* name;
    std::string server_name;
    bool skip_verify;
    bool trust_root;
    bool ok;
    const char* why;
  } cases[] = {
      {"DNS name in the certificate", "localhost", false, true, true, ""},
      {"IP address in the certificate", "127.0.0.1", false, true, true, ""},
      {"host-name mismatch is refused", "other.example", false, true, false, "hostname mismatch"},
      {"IP mismatch is refused", "127.0.0.2", false, true, false, "IP address mismatch"},
      {"host-name mismatch with skip-verify", "other.example", true, true, true, ""},
      {"untrusted root is refused", "localhost", false, false, false, "self-signed"},
      {"untrusted root with skip-verify", "localhost", true, false, true, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TlsPair p;
    Error err = Connect(p, pki, ClientCtx(pki, tc.skip_verify, tc.trust_root), tc.server_name);
    if (tc.ok) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Text().starts_with("tls: certificate not verified: ")) << err.Text();
      EXPECT_NE(err.Text().find(tc.why), std::string::npos) << err.Text();
      // The refused connection carries no data.
      auto w = p.client->WriteString("x");
      EXPECT_FALSE(w.has_value());
    }
  }
}

// A TLS 1.2 client gets a suite with an ephemeral ECDH key and an AEAD cipher, or none: static
// RSA and CBC suites are refused, and among the suites both offer the server's order wins.
TEST(Tls, TwelveOffersOnlyForwardSecretAeadSuitesInTheServersOrder) {
  struct Case {
    const char* offered;
    const char* chosen;  // empty: the handshake is refused
  } cases[] = {
      {"AES128-SHA", ""},                 // static RSA, CBC
      {"AES256-SHA256", ""},              // static RSA, CBC
      {"AES128-GCM-SHA256", ""},          // static RSA, AEAD
      {"DHE-RSA-AES128-GCM-SHA256", ""},  // finite-field ephemeral keys
      {"ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA", ""},
      {"ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384", ""},
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
  };
  Pki pki = MakePki({.key = KeyKind::kRsa2048});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    auto client = ClientCtx(pki, /*skip_verify=*/true);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(client->ctx(), TLS1_2_VERSION), 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(client->ctx(), c.offered), 1);
    TlsPair p;
    Error err = Connect(p, pki, client, "localhost");
    if (*c.chosen == '\0') {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(p.client->Version(), "TLSv1.2");
    EXPECT_EQ(p.server->Cipher(), c.chosen);
  }
}

TEST(Tls, ClientNeedsANameUnlessSkippingVerification) {
  Pki pki = MakePki();
  TcpPair tcp = MakeTcpPair();
  auto c = TlsConn::Client(tcp.client, ClientCtx(pki), "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            "tls: a client needs a server_name unless insecure_skip_verify is set");
}

TEST(Tls, KeyEncodings) {
  struct Case {
    KeyKind kind;
    KeyEncoding encoding;
    const char* pem_type;
  } cases[] = {
      {KeyKind::kRsa2048, KeyEncoding::kTraditional, "-----BEGIN RSA PRIVATE KEY-----"},
      {KeyKind::kEcdsaP256, KeyEncoding::kTraditional, "-----BEGIN EC PRIVATE KEY-----"},
      {KeyKind::kRsa2048, KeyEncoding::kPkcs8, "-----BEGIN PRIVATE KEY-----"},
      {KeyKind::kEcdsaP256, KeyEncoding::kPkcs8, "-----BEGIN PRIVATE KEY-----"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pem_type);
    SelfSignedOptions opts;
    opts.key = tc.kind;
    opts.encoding = tc.encoding;
    Pki pki = MakePki(opts);
    EXPECT_TRUE(pki.pem.key_pem.starts_with(tc.pem_type)) << pki.pem.key_pem.substr(0, 40);
    TlsPair p;
    EXPECT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  }
}

// Keys load by their content, whatever their PEM label says: the agent service's key files
// carry "PRIVATE KEY" over PKCS #1, SEC1 or PKCS #8 alike.
TEST(Tls, KeyLabelsAreNotTrusted) {
  for (KeyKind kind : {KeyKind::kRsa2048, KeyKind::kEcdsaP256}) {
    for (KeyEncoding encoding : {KeyEncoding::kTraditional, KeyEncoding::kPkcs8}) {
      auto pair = GenerateSelfSigned({.key = kind, .encoding = encoding});
      ASSERT_TRUE(pair.has_value());
      const std::string begin = pair->key_pem.substr(11, pair->key_pem.find("-----", 11) - 11);
      for (std::string label : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
        SCOPED_TRACE(begin + " as " + label);
        std::string pem = pair->key_pem;
        for (size_t p; (p = pem.find(begin)) != std::string::npos;) {
          pem.replace(p, begin.size(), "@");
        }
        for (size_t p; (p = pem.find('@')) != std::string::npos;) pem.replace(p, 1, label);
        auto c = Certificate::FromPem(pair->cert_pem, pem);
        EXPECT_TRUE(c.has_value()) << c.error().Text();
      }
    }
  }
}

TEST(Tls, CertificateLoadingErrors) {
  auto a = GenerateSelfSigned();
  auto b = GenerateSelfSigned();
  ASSERT_TRUE(a && b);
  struct Case {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"key of another certificate", a->cert_pem, b->key_pem,
       "tls: the private key is not the certificate's"},
      {"no certificate", "", a->key_pem, "tls: no \"CERTIFICATE\" PEM block in certificate input"},
      {"no key", a->cert_pem, a->cert_pem, "tls: no PEM block in key input"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Certificate::FromPem(tc.cert, tc.key);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), tc.want);
  }
  // Blocks of other types around the certificate are skipped.
  auto ok = Certificate::FromPem("-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + a->cert_pem,
                                 a->key_pem);
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
}

TEST(Tls, WriteSelfSignedFilesLoad) {
  char tmpl[] = "/tmp/mnet_certXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_FALSE(WriteSelfSigned(dir));
  auto c = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  std::filesystem::remove_all(dir);
}

TEST(Tls, PrefixReplayUnderneath) {
  Pki pki = MakePki();
  TlsPair p;
  p.tcp = MakeTcpPair();
  // A sniffer takes the first bytes of the client hello to tell TLS from plain text.
  auto sniffed = std::async(std::launch::async, [&] {
    std::vector<uint8_t> head(5);
    EXPECT_FALSE(ReadFull(*p.tcp.server, head));
    EXPECT_EQ(head[0], 0x16);  // a handshake record
    return std::make_shared<PrefixConn>(p.tcp.server, head);
  });
  auto client = *TlsConn::Client(p.tcp.client, ClientCtx(pki), "localhost");
  auto client_hs = std::async(std::launch::async, [&] { return client->Handshake(); });
  auto server = *TlsConn::Server(sniffed.get(), pki.server);
  ASSERT_FALSE(server->Handshake());
  ASSERT_FALSE(client_hs.get());
  ASSERT_TRUE(client->WriteString("through the prefix"));
  EXPECT_EQ(ReadN(*server, 18), "through the prefix");
}

TEST(Tls, DeadlineAndCloseReachABlockedRead) {
  Pki pki = MakePki();
  TlsPair p;
  ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  uint8_t b[8];
  p.client->SetReadDeadline(In(100ms));
  auto r = p.client->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrTimeout)) << r.error().Text();
  p.client->SetReadDeadline(kNoDeadline);
  auto blocked = std::async(std::launch::async, [&] { return p.client->Read(b); });
  std::this_thread::sleep_for(50ms);
  p.client->Close();
  r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrClosed)) << r.error().Text();
}

TEST(Tls, DialAndListen) {
  Pki pki = MakePki();
  auto tcp = Listen("127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  auto listener = NewTlsListener(*tcp, pki.server);
  auto served = std::async(std::launch::async, [&] {
    auto c = listener->Accept();
    if (!c) return c.error().Text();
    std::string got = ReadN(**c, 5);
    (*c)->Close();
    return got;
  });
  auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), 10s);
  // The dialled host "127.0.0.1" is also the name checked.
  auto c = DialTls(ctx, listener->Addr(), ClientCtx(pki));
  cancel();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE((*c)->WriteString("hello"));
  EXPECT_EQ(served.get(), "hello");
  listener->Close();
}

TEST(Tls, DialEndsAHandshakeThePeerNeverAnswers) {
  Pki pki = MakePki();
  auto silent = Listen("127.0.0.1:0");  // accepts in the kernel, never speaks TLS
  ASSERT_TRUE(silent.has_value());
  {
    auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), 100ms);
    auto c = DialTls(ctx, (*silent)->Addr(), ClientCtx(pki));
    cancel();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(merrors::Is(c.error(), merrors::ErrTimeout)) << c.error().Text();
  }
  {
    auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
    auto canceller = std::async(std::launch::async, [&cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto c = DialTls(ctx, (*silent)->Addr(), ClientCtx(pki));
    canceller.get();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(merrors::Is(c.error(), merrors::ErrCanceled)) << c.error().Text();
  }
}

// One reader and eight writers share the client connection while the server streams back.
TEST(Tls, OneReaderEightWritersShareAConnection) {
  Pki pki = MakePki();
  TlsPair p;
  ASSERT_FALSE(Connect(p, pki, ClientCtx(pki), "localhost"));
  constexpr int kWriters = 8, kMsgs = 100, kReplies = 400;
  auto frame = [](int writer, int seq) {
    std::string body = fmt::format("{}:{}:", writer, seq);
    body.append(static_cast<size_t>(100 + (seq * 37 % 3000)), static_cast<char>('a' + writer));
    return body;
  };
  // Server: checks every frame arrives whole and in each writer's order; streams replies.
  auto server_reader = std::async(std::launch::async, [&] {
    std::vector<int> next(kWriters, 0);
    for (int i = 0; i < kWriters * kMsgs; ++i) {
      uint8_t len_word[4];
      if (ReadFull(*p.server, len_word)) return std::string("short read");
      uint32_t len = (uint32_t{len_word[0]} << 24) | (uint32_t{len_word[1]} << 16) |
                     (uint32_t{len_word[2]} << 8) | len_word[3];
      std::string body = ReadN(*p.server, len);
      int w = body[0] - '0';
      if (w < 0 || w >= kWriters || body != frame(w, next[w])) return "bad frame: " + body;
      ++next[w];
    }
    return std::string("ok");
  });
  auto server_writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kReplies; ++i) {
      if (!p.server->WriteString(fmt::format("{:08}", i))) return false;
    }
    return true;
  });
  auto client_reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < kReplies; ++i) {
      if (ReadN(*p.client, 8) != fmt::format("{:08}", i)) return false;
    }
    return true;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int seq = 0; seq < kMsgs; ++seq) {
        std::string body = frame(w, seq);
        uint8_t len_word[4] = {0, 0, static_cast<uint8_t>(body.size() >> 8),
                               static_cast<uint8_t>(body.size())};
        const ConstBytes parts[] = {len_word,
                                    {reinterpret_cast<const uint8_t*>(body.data()), body.size()}};
        ASSERT_TRUE(p.client->Writev(parts));
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(server_reader.get(), "ok");
  EXPECT_TRUE(server_writer.get());
  EXPECT_TRUE(client_reader.get());
}

}  // namespace
}  // namespace vellicor::mnet
