/*
 * Checks the wire form of the `Rpc` and `CacheServer` messages and of the codec around them,
 * mostly by holding two encodings or two decodings of the same input against each other. Encoders
 * are compared with byte strings written out in hex and with what the protobuf runtime serializes;
 * the view readers are compared with the runtime's parse, on chosen inputs and on 20000 random
 * mutations from a fixed seed. `Hex` and `Unhex` carry bytes to and from readable text, and the
 * `Expect...` helpers state what a view owes the runtime. Errors and results convert to bool in
 * opposite senses: an error is true when something failed, so `ASSERT_FALSE` around a decode call
 * demands success, while a result is true when it holds a value.
 */
#include "pkg/pb/codec.h"

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

namespace gpb = google::protobuf;

// Lower-case digit pairs with one space between them and none at the ends. Expected strings in the
// tests are compared as text, so they must be written in exactly this form.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taking each byte as unsigned matters: a negative char shifted right stays negative and would
  // index before `kDigits`.
  for (unsigned char c : bytes) {
    // The separator goes ahead of each pair but the first, so "\x08\x05" gives "08 05" with no
    // trailing space.
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reverses `Hex`. Digits must come in whole pairs, since two characters are taken at a time;
// spaces between pairs are skipped and may be left out.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // `std::stoi` throws on a pair that does not start with a hex digit, so most typing errors in
    // test data end the test with an exception.
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// One message of each kind with a few fields set, and its encoding written out by hand from the
// schema's field numbers and wire types.
struct Golden {
  // Printed with a failed check to tell which message differs.
  std::string name;
  // Builds a fresh, filled message on each call. A factory is needed because the list mixes
  // message types and can hold them only through the abstract base.
  std::function<std::unique_ptr<gpb::Message>()> make;
  // Must follow the output format of `Hex`, as the encoding is compared with it as text; `Unhex`
  // turns it back into bytes for the parse.
  std::string hex;
};

// Lets a table entry be a lambda that sets fields on the concrete type, while the table itself
// sees only the base class. `M` has to be spelled out by the caller, because a lambda gives the
// compiler nothing to deduce it from.
template <class M>
std::function<std::unique_ptr<gpb::Message>()> Make(std::function<void(M&)> fill) {
  // `fill` is captured by copy: the returned function is called long after the parameter is gone.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// Covers the same 33 messages that the schema test below lists, 7 of `Rpc` and 26 of
// `CacheServer`; a message added to a schema belongs in both. Each tag byte is the field number
// times 8 plus the wire type, so 12 is field 2 with a length (2 * 8 + 2). Fields left at zero take
// no bytes, which is why some encodings start at a later field.
std::vector<Golden> Goldens() {
  using namespace CacheServer;
  return {
      {"Rpc.Segment", Make<Rpc::Segment>([](auto& m) {
         m.set_id(5);
         // The URL has 29 bytes (1d). With its own tag and length it makes a payload of 31 bytes
         // (1f), the length that stands after the tag 12.
         m.mutable_payload()->set_type_url("type.googleapis.com/Rpc.Chunk");
         m.set_continues(true);
       }),
       "08 05 12 1f 0a 1d " + Hex("type.googleapis.com/Rpc.Chunk") + " 18 01"},
      {"Rpc.Error", Make<Rpc::Error>([](auto& m) {
         m.set_code(Rpc::Error::NOT_AUTHORIZED);
         m.set_details("no");
       }),
       "08 03 12 02 6e 6f"},
      {"Rpc.Chunk", Make<Rpc::Chunk>([](auto& m) {
         // 65536 is 4 shifted left by 14, so its varint has two groups of seven zero bits and then
         // 4: 80 80 04.
         m.set_offset(65536);
         m.set_value("a");
         // The CRC-32 of "a", the value above. With its top bit set it fills 32 bits and takes
         // five varint bytes.
         m.set_checksum(0xe8b7be43);
         m.set_blobhash(9);
       }),
       "08 80 80 04 12 01 61 18 c3 fc de c5 0e 20 09"},
      {"Rpc.AuthRequest", Make<Rpc::AuthRequest>([](auto& m) { m.set_token("bearer:x"); }),
       "0a 08 " + Hex("bearer:x")},
      {"Rpc.AuthResponse", Make<Rpc::AuthResponse>([](auto& m) {
         m.set_code(Rpc::AuthResponse::ERROR);
         m.set_details("bad");
       }),
       "08 01 12 03 62 61 64"},
      {"Rpc.InfoRequest", Make<Rpc::InfoRequest>([](auto& m) { m.set_info("{}"); }), "0a 02 7b 7d"},
      {"Rpc.InfoResponse", Make<Rpc::InfoResponse>([](auto& m) { m.set_info("{}"); }),
       "12 02 7b 7d"},
      {"HeadRequest", Make<HeadRequest>([](auto& m) {
         m.set_nspace("n");
         m.set_key("k");
       }),
       "0a 01 6e 12 01 6b"},
      {"HeadResponse", Make<HeadResponse>([](auto& m) {
         m.set_code(HeadResponse::KEY_NOT_FOUND);
         m.set_nspace("n");
         m.set_key("k");
         // 300 is 44 + 2 * 128. The low seven bits come first with the continuation bit set, ac,
         // and then 02.
         m.set_size(300);
         m.set_blobhash(1);
       }),
       "08 03 12 01 6e 1a 01 6b 20 ac 02 28 01"},
      {"GetRequest", Make<GetRequest>([](auto& m) {
         m.set_nspace("n");
         m.set_key("k");
       }),
       "0a 01 6e 12 01 6b"},
      {"GetResponse", Make<GetResponse>([](auto& m) {
         // The code stays at its zero value, so the encoding opens with field 2 (12) and not with
         // field 1 (08).
         m.set_nspace("n");
         m.set_key("k");
         m.set_size(3);
         m.set_value("abc");
         m.set_checksum(0x352441c2);
         m.set_blobhash(2);
       }),
       "12 01 6e 1a 01 6b 20 03 2a 03 61 62 63 30 c2 83 91 a9 03 38 02"},
      {"PutRequest", Make<PutRequest>([](auto& m) {
         m.set_nspace("n");
         m.set_key("k");
         m.set_size(3);
         m.set_value("abc");
         m.set_checksum(0x352441c2);
         m.set_expiration(10);
         m.set_retention(2);
         // A plain signed varint is extended to 64 bits, so -1 costs ten bytes: nine ff and a
         // final 01. Compare `typeId` of AssetInfo, which is zigzag coded.
         m.set_creation(-1);
         m.set_creationns(12);
         m.set_expirationns(13);
         m.set_blobhash(14);
       }),
       "0a 01 6e 12 01 6b 18 03 22 03 61 62 63 28 c2 83 91 a9 03 30 0a 38 02 "
       "40 ff ff ff ff ff ff ff ff ff 01 48 0c 50 0d 58 0e"},
      {"PutResponse", Make<PutResponse>([](auto& m) { m.set_code(PutResponse::SUPERCEDED); }),
       "08 02"},
      {"DeleteRequest", Make<DeleteRequest>([](auto& m) {
         m.set_nspace("n");
         m.set_key("k");
       }),
       "0a 01 6e 12 01 6b"},
      {"DeleteResponse", Make<DeleteResponse>([](auto& m) { m.set_code(DeleteResponse::DENIED); }),
       "08 04"},
      {"DeleteNamespaceRequest", Make<DeleteNamespaceRequest>([](auto& m) { m.set_nspace("n"); }),
       "0a 01 6e"},
      {"DeleteNamespaceResponse",
       Make<DeleteNamespaceResponse>([](auto& m) { m.set_code(DeleteNamespaceResponse::DENIED); }),
       "08 03"},
      {"PushRequest", Make<PushRequest>([](auto& m) { m.set_destination("h:1"); }),
       "0a 03 68 3a 31"},
      {"PushResponse", Make<PushResponse>([](auto& m) {
         m.set_code(PushResponse::DENIED);
         m.set_detail("denied");
       }),
       "08 02 12 06 " + Hex("denied")},
      {"PullRequest", Make<PullRequest>([](auto& m) {
         // Repeated strings are not packed: each element gets its own tag and length, here 12 01
         // twice.
         m.add_endpoints("a");
         m.add_endpoints("b");
       }),
       "12 01 61 12 01 62"},
      {"PullResponse", Make<PullResponse>([](auto& m) { m.set_detail("{}"); }), "12 02 7b 7d"},
      {"ListNamespacesRequest", Make<ListNamespacesRequest>([](auto& m) {
         m.set_marker("m");
         m.set_count(2);
       }),
       "0a 01 6d 10 02"},
      {"ListNamespacesResponse", Make<ListNamespacesResponse>([](auto& m) {
         m.add_namespaces("a");
         m.add_namespaces("b");
       }),
       "12 01 61 12 01 62"},
      {"KeysSinceRequest", Make<KeysSinceRequest>([](auto& m) {
         // The generated accessor ends in an underscore because `namespace` is a C++ keyword;
         // `typeid_` below has its underscore for the same reason.
         m.set_namespace_("n");
         m.set_marker("m");
         m.set_timestampns(1);
         m.set_count(4);
       }),
       "0a 01 6e 12 01 6d 18 01 20 04"},
      {"KeysSinceResponse", Make<KeysSinceResponse>([](auto& m) {
         m.set_namespace_("n");
         for (auto k : {"a", "b", "c"}) m.add_keys(k);
         // 1, 2 and 300 take 1 + 1 + 2 bytes, so the packed field has length 4 under the single
         // tag 22.
         for (int64_t t : {1, 2, 300}) m.add_timestampnses(t);
       }),
       // Three timestamps are one packed field 4.
       "12 01 6e 1a 01 61 1a 01 62 1a 01 63 22 04 01 02 ac 02"},
      {"CheckRequest", Make<CheckRequest>([](auto& m) {
         m.set_nspace("n");
         m.set_key("k");
       }),
       "0a 01 6e 12 01 6b"},
      {"CheckResponse",
       Make<CheckResponse>([](auto& m) { m.set_code(CheckResponse::KEY_NOT_FOUND); }), "08 03"},
      {"AssetInfo", Make<AssetInfo>([](auto& m) {
         m.set_guid("g");
         m.set_isscript(true);
         m.set_artifactcount(2);
         m.set_typeid_(-1);
       }),
       // typeId -1 is the zigzag varint 1.
       "0a 01 67 10 01 18 02 20 01"},
      {"AssetObject", Make<AssetObject>([](auto& m) {
         m.set_type("t");
         m.set_localid("1");
       }),
       "0a 01 74 12 01 31"},
      {"PutSourceRequest", Make<PutSourceRequest>([](auto& m) {
         m.set_nspace("n");
         m.set_path("p");
         // A nested message is written as a length and then its own encoding: 0a 01 67 is three
         // bytes, hence 1a 03.
         m.mutable_assetinfo()->set_guid("g");
         m.add_contenthash("h");
         m.add_assetobjects()->set_type("t");
       }),
       "0a 01 6e 12 01 70 1a 03 0a 01 67 22 01 68 2a 03 0a 01 74"},
      {"PutSourceResponse",
       Make<PutSourceResponse>([](auto& m) { m.set_code(PutSourceResponse::SUPERCEDED); }),
       "08 02"},
      {"PutReferenceRequest", Make<PutReferenceRequest>([](auto& m) {
         m.set_nspace("n");
         m.set_guid("g");
         // Zigzag maps 1 to 2, so the element holds 20 02.
         m.add_reference()->set_typeid_(1);
         // An element with nothing set still counts: it is written as tag and length zero (1a 00),
         // unlike a scalar field at zero, which vanishes.
         m.add_reference();
       }),
       "0a 01 6e 12 01 67 1a 02 20 02 1a 00"},
      {"PutReferenceResponse",
       Make<PutReferenceResponse>([](auto& m) { m.set_code(PutReferenceResponse::DENIED); }),
       "08 03"},
  };
}

// Encoding is held against the hex text, then the hex bytes are parsed into a new message of the
// same type. Comparing its serialization with the first one shows that the parse put the values
// back in the same fields.
TEST(MessagesTest, GoldenEncodingsBothWays) {
  for (const Golden& g : Goldens()) {
    auto m = g.make();
    EXPECT_EQ(Hex(m->SerializeAsString()), g.hex) << g.name;
    // `New` gives an empty message of the same dynamic type, so the loop needs no knowledge of the
    // concrete class.
    auto back = std::unique_ptr<gpb::Message>(m->New());
    ASSERT_TRUE(back->ParseFromString(Unhex(g.hex))) << g.name;
    EXPECT_EQ(back->SerializeAsString(), m->SerializeAsString()) << g.name;
  }
}

// Proto3 scalars without explicit presence are not written at their zero value. A reader therefore
// cannot tell an unset code from one set to zero.
TEST(MessagesTest, ZeroValuesEncodeToNothing) {
  std::vector<std::unique_ptr<gpb::Message>> zero;
  zero.push_back(std::make_unique<Rpc::Segment>());
  auto err = std::make_unique<Rpc::Error>();
  // Setting the zero value explicitly must make no difference to the bytes.
  err->set_code(Rpc::Error::OK);
  zero.push_back(std::move(err));
  zero.push_back(std::make_unique<Rpc::AuthResponse>());
  zero.push_back(std::make_unique<CacheServer::CheckResponse>());
  zero.push_back(std::make_unique<CacheServer::PutResponse>());
  zero.push_back(std::make_unique<CacheServer::PullRequest>());
  for (const auto& m : zero) {
    EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();
    EXPECT_EQ(m->ByteSizeLong(), 0u);
  }
  // An empty piece has no value field; a piece that is not the last has no blobHash field.
  Rpc::Chunk chunk;
  // Offset 0, no bytes and a CRC of 0 are all defaults. The hash 77 is dropped because 0 + 0 < 10
  // means more pieces follow, so the whole chunk encodes to nothing.
  FillChunk(&chunk, 0, "", 10, 77);
  EXPECT_EQ(Hex(chunk.SerializeAsString()), "");
  // Refills the same chunk. The piece ends at 5 of 10 bytes, so again field 4 is missing, and the
  // last bytes are the tag 18 and the five-byte varint of the CRC of "x".
  FillChunk(&chunk, 4, "x", 10, 77);
  EXPECT_EQ(Hex(chunk.SerializeAsString()), "08 04 12 01 78 18 83 ad f0 e6 08");
}

// Messages from a peer with a newer schema must pass through without loss: fields with unknown
// numbers and enum numbers without a name are both kept.
TEST(MessagesTest, UnknownFieldsAndValuesSurvive) {
  // PullRequest has no field 1; it is kept as unknown and written back out.
  CacheServer::PullRequest pull;
  ASSERT_TRUE(pull.ParseFromString(Unhex("0a 01 78 12 01 61")));
  ASSERT_EQ(pull.endpoints_size(), 1);
  EXPECT_EQ(pull.endpoints(0), "a");
  // Field 1 came first on input but is written last: the runtime writes the known fields and then
  // the unknown ones, so bytes are preserved but not their order.
  EXPECT_EQ(Hex(pull.SerializeAsString()), "12 01 61 0a 01 78");

  Rpc::Error e;
  ASSERT_TRUE(e.ParseFromString(Unhex("08 07")));
  EXPECT_EQ(e.code(), 7);
  EXPECT_EQ(EnumString(Rpc::Error_ErrorCode_descriptor(), e.code()), "7");
  EXPECT_EQ(EnumString(Rpc::Error_ErrorCode_descriptor(), 3), "NOT_AUTHORIZED");
  EXPECT_EQ(Hex(e.SerializeAsString()), "08 07");

  // Readers accept the unpacked form of a packed list too.
  CacheServer::KeysSinceResponse ks;
  // Here each element has its own tag 20, field 4 as a plain varint, where the golden encoding
  // packs them under 22.
  ASSERT_TRUE(ks.ParseFromString(Unhex("20 01 20 02")));
  ASSERT_EQ(ks.timestampnses_size(), 2);
  EXPECT_EQ(ks.timestampnses(1), 2);
}

// The same number means different things in different replies, as 2 does in the first three
// checks. A code must be named through the descriptor of the reply it came in; another reply's
// enum would give a wrong but plausible name.
TEST(MessagesTest, ReturnCodesDecodeByTheirOwnEnum) {
  using namespace CacheServer;
  EXPECT_EQ(EnumString(PutResponse_ReturnCode_descriptor(), 2), "SUPERCEDED");
  EXPECT_EQ(EnumString(HeadResponse_ReturnCode_descriptor(), 2), "NAMESPACE_NOT_FOUND");
  EXPECT_EQ(EnumString(PushResponse_ReturnCode_descriptor(), 2), "DENIED");
  EXPECT_EQ(EnumString(DeleteNamespaceResponse_ReturnCode_descriptor(), 3), "DENIED");
  EXPECT_EQ(EnumString(PutReferenceResponse_ReturnCode_descriptor(), 3), "DENIED");
}

// Compares the linked-in descriptors with the full list of names, so a message added, removed or
// moved in a schema fails here until the list is changed too.
TEST(MessagesTest, SchemasAreRegisteredInDeclarationOrder) {
  const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
  // File name as registered in the pool, package, and the top-level messages in the order the file
  // declares them.
  struct Schema {
    std::string file, package;
    std::vector<std::string> messages;
  } schemas[] = {
      {"rpc.proto",
       "Rpc",
       {"Segment", "Error", "Chunk", "AuthRequest", "AuthResponse", "InfoRequest", "InfoResponse"}},
      {"cacheserver.proto",
       "CacheServer",
       {"HeadRequest",
        "HeadResponse",
        "GetRequest",
        "GetResponse",
        "PutRequest",
        "PutResponse",
        "DeleteRequest",
        "DeleteResponse",
        "DeleteNamespaceRequest",
        "DeleteNamespaceResponse",
        "PushRequest",
        "PushResponse",
        "PullRequest",
        "PullResponse",
        "ListNamespacesRequest",
        "ListNamespacesResponse",
        "KeysSinceRequest",
        "KeysSinceResponse",
        "CheckRequest",
        "CheckResponse",
        "AssetInfo",
        "AssetObject",
        "PutSourceRequest",
        "PutSourceResponse",
        "PutReferenceRequest",
        "PutReferenceResponse"}},
  };
  for (const Schema& s : schemas) {
    // Registration is lazy for the generated pool; touching one type loads the file.
    const gpb::FileDescriptor* file = pool->FindFileByName(s.file);
    ASSERT_NE(file, nullptr) << s.file;
    EXPECT_EQ(file->package(), s.package);
    EXPECT_EQ(file->syntax(), gpb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->service_count(), 0);
    // Fatal on a mismatch, because the loop below indexes the file's messages by positions of the
    // expected list.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(s.messages.size()));
    for (size_t i = 0; i < s.messages.size(); ++i) {
      EXPECT_EQ(file->message_type(i)->full_name(), s.package + "." + s.messages[i]);
      // Lookup by full name is a separate path from walking the file.
      EXPECT_NE(pool->FindMessageTypeByName(s.package + "." + s.messages[i]), nullptr);
    }
  }
  // Every response declares its own ReturnCode; twelve in all.
  const gpb::FileDescriptor* cs = pool->FindFileByName("cacheserver.proto");
  int enums = 0;
  for (int i = 0; i < cs->message_type_count(); ++i) {
    const gpb::Descriptor* m = cs->message_type(i);
    // Enums are counted over all messages, not just the replies, so the total of 12 below also
    // shows that no request or asset message nests one.
    enums += m->enum_type_count();
    if (m->name().ends_with("Response")) {
      ASSERT_EQ(m->enum_type_count(), 1) << m->name();
      EXPECT_EQ(m->enum_type(0)->name(), "ReturnCode");
      // Field 1 must have exactly the nested enum as its type, which makes the code readable at
      // the same place in each reply.
      EXPECT_EQ(m->FindFieldByNumber(1)->enum_type(), m->enum_type(0));
    }
  }
  EXPECT_EQ(enums, 12);
}

// --- segments ---

Rpc::Segment RuntimeSegment(uint32_t id, const gpb::Message& payload, bool continues) {
  Rpc::Segment s;
  s.set_id(id);
  s.mutable_payload()->PackFrom(payload);
  s.set_continues(continues);
  return s;
}

// Checks the encoder first against fixed bytes and then against the runtime, for ids at the edges
// of the varint: 0, which is left out, 128, the first that needs two bytes, and 0xffffffff, which
// needs five.
TEST(SegmentTest, EncodingMatchesGoldenAndRuntime) {
  // An empty chunk serializes to nothing, so the payload carries a type URL and no value field.
  Rpc::Chunk empty;
  auto body = EncodeSegment(5, empty, true);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(Hex(*body), "08 05 12 1f 0a 1d " + Hex("type.googleapis.com/Rpc.Chunk") + " 18 01");

  Rpc::Chunk big;
  // A value of the largest size one segment may carry, so that the nested lengths take several
  // bytes.
  FillChunk(&big, 65536, std::string(kMaxSegmentValueSize, 'z'), 1 << 20, 3);
  CacheServer::PutRequest put;
  put.set_nspace("n");
  put.set_size(1);
  struct Case {
    uint32_t id;
    const gpb::Message* payload;
    bool continues;
  } cases[] = {{0, &empty, false}, {0xffffffff, &big, true}, {128, &put, false}};
  for (const Case& c : cases) {
    auto got = EncodeSegment(c.id, *c.payload, c.continues);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, RuntimeSegment(c.id, *c.payload, c.continues).SerializeAsString()) << c.id;
    Rpc::Segment back;
    ASSERT_FALSE(
        DecodeSegment({reinterpret_cast<const uint8_t*>(got->data()), got->size()}, &back));
    EXPECT_EQ(back.id(), c.id);
    EXPECT_EQ(back.continues(), c.continues);
    // The URL must survive the trip even for a payload with no bytes, as it alone tells the reader
    // which message was sent.
    EXPECT_EQ(back.payload().type_url(), TypeURL(*c.payload));
  }
  EXPECT_EQ(TypeURL(put), "type.googleapis.com/CacheServer.PutRequest");
}

TEST(SegmentTest, ZeroLengthFrameIsTheEmptySegment) {
  Rpc::Segment s;
  // Set before decoding to show that `DecodeSegment` replaces what the message held: the id must
  // read 0 afterwards, not 3.
  s.set_id(3);
  ASSERT_FALSE(DecodeSegment({}, &s));
  EXPECT_EQ(s.id(), 0u);
  EXPECT_FALSE(s.has_payload());
  EXPECT_FALSE(s.continues());
  // Without a payload the answer is "message is nil" whatever the target is, so the segment itself
  // can stand in as the output here.
  EXPECT_EQ(UnpackPayload(s, &s).Text(), "message is nil");
}

TEST(SegmentTest, UndecodableBodyFails) {
  // Three ways to run out of bytes: a tag varint that does not end, a payload that announces five
  // bytes and has one, and a tag with no value after it. All of them give the same text.
  for (std::string bad : {Unhex("ff"), Unhex("12 05 0a"), Unhex("08")}) {
    Rpc::Segment s;
    merrors::Error err =
        DecodeSegment({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()}, &s);
    ASSERT_TRUE(err) << Hex(bad);
    EXPECT_EQ(err.Text(), "proto: malformed wire-format data");
  }
}

// Text is checked a word of ASCII at a time, then from the first other byte on: a fault at any
// place of a longer name is still found, and good text of every width still passes.
TEST(SegmentTest, TextIsCheckedWhereverItsFaultLies) {
  // Sixteen bytes, so what is appended starts on a word boundary for words of eight bytes; the
  // seven-byte prefixes below put a two-byte character across such a boundary instead.
  const std::string ascii16 = "0123456789abcdef";
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {ascii16, true},
      {ascii16 + "x", true},
      {ascii16 + "\xff", false},                       // in the bytes after the last whole word
      {ascii16 + "\xff" + ascii16, false},             // in a word after ASCII words
      {ascii16 + "01234567\xc3", false},               // a character cut off at the end
      {ascii16 + "\xc3\xa9" + ascii16, true},          // two bytes of one character in a word
      {"0123456\xc3\xa9" + ascii16, true},             // one character across two words
      {"0123456\xc3(" + ascii16, false},               // the same with a bad second byte
      {ascii16 + "\xed\xa0\x80", false},               // a surrogate
      {ascii16 + "\xf0\x9f\x98\x80" + ascii16, true},  // four bytes
      {"", true},
  };
  for (const Case& c : cases) {
    CacheServer::GetResponse r;
    // A field of good text ahead of the one under test, so the check has to go on past the first
    // string.
    r.set_nspace(ascii16);
    r.set_key(c.key);
    EXPECT_EQ(EncodeSegment(1, r, false).has_value(), c.valid) << Hex(c.key);
    // The piece frame has its own entry point and must refuse the same text, though the piece
    // itself is bytes and not checked.
    EXPECT_EQ(!EncodePieceFrame(1, r, CacheServer::GetResponse::kValueFieldNumber, "v", false),
              !c.valid)
        << Hex(c.key);
  }
}

// The runtime's serializer is not relied on to refuse bad text; the codec reports it as an error
// that names the field. The check has to reach nested messages and each element of a repeated
// field.
TEST(SegmentTest, InvalidUTF8IsNotEncoded) {
  Rpc::AuthRequest auth;
  auth.set_token("bad\xff");
  auto r = EncodeSegment(1, auth, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "proto: field Rpc.AuthRequest.token contains invalid UTF-8");

  CacheServer::PutSourceRequest nested;
  // c3 opens a two-byte character that does not continue. It sits in a submessage, so a check of
  // the top-level fields alone would miss it.
  nested.mutable_assetinfo()->set_guid("\xc3");
  EXPECT_FALSE(EncodeSegment(1, nested, false).has_value());
  CacheServer::PutSourceRequest repeated;
  repeated.add_contenthash("ok");
  // The bad element follows a good one, so looking at the first element is not enough.
  repeated.add_contenthash("\xed\xa0\x80");  // a surrogate
  EXPECT_FALSE(EncodeSegment(1, repeated, false).has_value());
  // Bytes fields carry anything.
  Rpc::Chunk chunk;
  chunk.set_value("\xff\xfe");
  EXPECT_TRUE(EncodeSegment(1, chunk, false).has_value());
  // Of two bad fields the one of the lower number is named, whatever the order they were set in;
  // the same type with good text encodes.
  CacheServer::GetResponse two;
  // The key is field 3 and `nspace` field 2; setting the key first shows that the report follows
  // field numbers.
  two.set_key("\xff");
  two.set_nspace("\xfe");
  auto both = EncodeSegment(1, two, false);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Text(),
            "proto: field CacheServer.GetResponse.nspace contains invalid UTF-8");
  two.set_nspace("ns");
  two.set_key("k");
  EXPECT_TRUE(EncodeSegment(1, two, false).has_value());
}

// Runs `UnpackPayload` with a chunk as the target over matching names, refusals, other messages
// and malformed URLs. The name is judged before the payload's bytes, so the malformed and
// mismatched cases can leave the value empty.
TEST(SegmentTest, ClientNameCheck) {
  Rpc::Chunk chunk;
  // A non-zero offset, so that a successful unpack can be told from an untouched output message.
  chunk.set_offset(9);
  Rpc::Error refusal;
  refusal.set_code(Rpc::Error::NOT_AUTHORIZED);
  refusal.set_details("authorization required");
  Rpc::Error bare;
  bare.set_code(Rpc::Error::ERROR);
  struct Case {
    std::string url;
    std::string value;
    std::string error;  // empty: unpacked
  } cases[] = {
      {"type.googleapis.com/Rpc.Chunk", chunk.SerializeAsString(), ""},
      // Another prefix passes the client's check (the server would not know it).
      {"example.com/x/Rpc.Chunk", chunk.SerializeAsString(), ""},
      {"Rpc.Chunk", chunk.SerializeAsString(), ""},
      // A refusal in place of the reply: the server's code and text.
      {"type.googleapis.com/Rpc.Error", refusal.SerializeAsString(),
       "server replied with error code 3 (NOT_AUTHORIZED): \"authorization required\""},
      {"type.googleapis.com/Rpc.Error", bare.SerializeAsString(),
       "server replied with error code 1 (ERROR)"},
      // The chunk's offset reads as a code the schema does not name.
      {"type.googleapis.com/Rpc.Error", chunk.SerializeAsString(),
       "server replied with error code 9"},
      {"type.googleapis.com/Rpc.Error", Unhex("ff"),
       "mismatched message type: got \"Rpc.Error\" want \"Rpc.Chunk\""},
      {"type.googleapis.com/CacheServer.HeadResponse", "",
       "mismatched message type: got \"CacheServer.HeadResponse\" want \"Rpc.Chunk\""},
      {"type.googleapis.com/Rpc..Chunk", "",
       "message type url \"type.googleapis.com/Rpc..Chunk\" is invalid"},
      {"type.googleapis.com/", "", "message type url \"type.googleapis.com/\" is invalid"},
      {"type.googleapis.com/1Rpc.Chunk", "",
       "message type url \"type.googleapis.com/1Rpc.Chunk\" is invalid"},
      {"type.googleapis.com/Rpc.Chunk", Unhex("ff"), "proto: malformed wire-format data"},
  };
  for (const Case& c : cases) {
    Rpc::Segment s;
    s.mutable_payload()->set_type_url(c.url);
    s.mutable_payload()->set_value(c.value);
    Rpc::Chunk out;
    merrors::Error err = UnpackPayload(s, &out);
    // Success is written as an empty string, which lets one comparison cover both outcomes.
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.url;
    if (!err) {
      EXPECT_EQ(out.offset(), 9u);
    }
  }
}

// Rejected are an empty name, an empty part at either end or in the middle, characters such as "-"
// and space, and a digit at the start of any part, not just of the first.
TEST(SegmentTest, FullNames) {
  for (std::string_view ok : {"a", "Rpc.Chunk", "_x.y_1.Z"}) EXPECT_TRUE(IsValidFullName(ok)) << ok;
  for (std::string_view bad : {"", ".a", "a.", "a..b", "a-b", "1a", "a.1b", "a b"}) {
    EXPECT_FALSE(IsValidFullName(bad)) << bad;
  }
  EXPECT_EQ(TypeNameOfURL("a/b/c.D"), "c.D");
  EXPECT_EQ(TypeNameOfURL("c.D"), "c.D");
}

// For each payload, the expected frame is the length word plus the body that `EncodeSegment` gives
// when the piece is set in the message. Seven payloads, three pieces, three ids and both flags
// make 126 combinations, chosen to shift the head, the tail and the nested lengths.
TEST(SegmentTest, PieceFrameIsTheEncodedFrameWithoutCopyingThePiece) {
  using CacheServer::GetResponse;
  // Takes the code as an int so that a case can pass a number outside the enum. The cast to the
  // concrete type relies on the table pairing this filler with a `make` of the same type.
  auto get_response = [](int code, std::string nspace, uint64_t size, uint32_t checksum,
                         uint64_t blob_hash) {
    return [=](gpb::Message* m) {
      auto& r = static_cast<GetResponse&>(*m);
      r.set_code(static_cast<GetResponse::ReturnCode>(code));
      r.set_nspace(nspace);
      r.set_key("k");
      r.set_size(size);
      r.set_checksum(checksum);
      r.set_blobhash(blob_hash);
    };
  };
  auto chunk = [](uint64_t offset, uint32_t checksum, uint64_t blob_hash) {
    return [=](gpb::Message* m) {
      auto& c = static_cast<Rpc::Chunk&>(*m);
      c.set_offset(offset);
      c.set_checksum(checksum);
      c.set_blobhash(blob_hash);
    };
  };
  struct Message {
    std::string name;
    std::function<std::unique_ptr<gpb::Message>()> make;
    // Number of the bytes field that the piece belongs to; `fill` must leave that field empty.
    int piece_field;
    std::function<void(gpb::Message*)> fill;
  } messages[] = {
      {"GetResponse zero", [] { return std::make_unique<GetResponse>(); },
       GetResponse::kValueFieldNumber, get_response(0, "", 0, 0, 0)},
      {"GetResponse full", [] { return std::make_unique<GetResponse>(); },
       GetResponse::kValueFieldNumber,
       get_response(GetResponse::KEY_NOT_FOUND, "ns", 1 << 20, 0xffffffff, ~uint64_t{0})},
      // Names of more than 127 bytes carry a length of two bytes.
      {"GetResponse long names", [] { return std::make_unique<GetResponse>(); },
       GetResponse::kValueFieldNumber,
       get_response(GetResponse::OK, std::string(300, 'n') + "\xc3\xa9", 65537, 1, 2)},
      // A negative enum value is a 10-byte varint ahead of the piece.
      {"GetResponse negative code", [] { return std::make_unique<GetResponse>(); },
       GetResponse::kValueFieldNumber, get_response(-1, "n", 3, 7, 0)},
      {"Chunk zero", [] { return std::make_unique<Rpc::Chunk>(); }, Rpc::Chunk::kValueFieldNumber,
       chunk(0, 0, 0)},
      {"Chunk full", [] { return std::make_unique<Rpc::Chunk>(); }, Rpc::Chunk::kValueFieldNumber,
       chunk(196608, 0x12345678, 42)},
      {"Chunk only after the piece", [] { return std::make_unique<Rpc::Chunk>(); },
       Rpc::Chunk::kValueFieldNumber, chunk(0, 1, 0)},
  };
  // An empty piece is left out of the encoding altogether, tag included. The largest one is made
  // of bytes that are not valid UTF-8, which a bytes field must accept.
  const std::string pieces[] = {"", "x", std::string(kMaxSegmentValueSize, '\x80')};
  // One frame reused for every case, its buffer grown and shrunk on the way.
  PieceFrame reused;
  for (const Message& m : messages) {
    for (const std::string& piece : pieces) {
      for (uint32_t id : {0u, 1u, 0xffffffffu}) {
        for (bool continues : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, piece {} bytes, id {}, continues {}", m.name, piece.size(),
                                   id, continues));
          // The payload as the frame encoder gets it, without the piece; `whole` below is the same
          // message with the piece set.
          auto rest = m.make();
          m.fill(rest.get());
          auto whole = std::unique_ptr<gpb::Message>(rest->New());
          whole->CopyFrom(*rest);
          // Set through reflection because the field differs by message and is known only by
          // number.
          whole->GetReflection()->SetString(
              whole.get(), whole->GetDescriptor()->FindFieldByNumber(m.piece_field), piece);
          auto body = EncodeSegment(id, *whole, continues);
          ASSERT_TRUE(body.has_value());
          // The length word counts the body alone, not itself.
          const auto length_word = EncodeFrameHeader(static_cast<uint32_t>(body->size()));
          const std::string want = std::string(length_word.begin(), length_word.end()) + *body;

          auto frame = EncodePieceFrame(id, *rest, m.piece_field, piece, continues);
          ASSERT_TRUE(frame.has_value()) << frame.error().Text();
          // Equal addresses, not just equal contents, show that the piece is still the caller's
          // own bytes.
          EXPECT_EQ(frame->piece.data(), piece.data());
          EXPECT_EQ(frame->piece.size(), piece.size());
          const std::string got =
              std::string(frame->head()) + std::string(frame->piece) + std::string(frame->tail());
          ASSERT_EQ(got.size(), want.size());
          EXPECT_EQ(got == want ? "" : Hex(got.substr(0, 64)),
                    got == want ? "" : Hex(want.substr(0, 64)));

          // The reused frame still holds the previous case, so anything left over from it would
          // show up in the head or tail.
          ASSERT_FALSE(EncodePieceFrameInto(id, *rest, m.piece_field, piece, continues, &reused));
          EXPECT_EQ(reused.head(), frame->head());
          EXPECT_EQ(reused.tail(), frame->tail());
          EXPECT_EQ(reused.piece.data(), piece.data());
        }
      }
    }
  }
}

// The encoder places the piece by its field number among the payload's other fields, so a payload
// where that place is taken, of the wrong kind or in doubt is refused with an error.
TEST(SegmentTest, PieceFrameRefusesAPayloadThatCannotCarryThePiece) {
  CacheServer::GetResponse with_value;
  // With the field already set, the frame would hold it twice.
  with_value.set_value("already");
  CacheServer::GetResponse bad_text;
  bad_text.set_key("\xff");
  CacheServer::GetResponse unknown;
  ASSERT_TRUE(unknown.ParseFromString(Unhex("78 01")));  // field 15, not in the schema
  CacheServer::GetResponse wrong_type;
  // Field 1 (the code, a varint) as bytes: an unknown field under a known number.
  ASSERT_TRUE(wrong_type.ParseFromString(Unhex("0a 01 78")));
  CacheServer::GetResponse plain;
  struct Case {
    std::string name;
    const gpb::Message* payload;
    int field;
    std::string error;
  } cases[] = {
      {"field already set", &with_value, CacheServer::GetResponse::kValueFieldNumber,
       "proto: CacheServer.GetResponse cannot carry a piece in field 5"},
      {"not a bytes field", &plain, CacheServer::GetResponse::kKeyFieldNumber,
       "proto: CacheServer.GetResponse cannot carry a piece in field 3"},
      {"no such field", &plain, 99,
       "proto: CacheServer.GetResponse cannot carry a piece in field 99"},
      {"unknown fields", &unknown, CacheServer::GetResponse::kValueFieldNumber,
       "proto: CacheServer.GetResponse cannot carry a piece in field 5"},
      {"unknown field under a known number", &wrong_type,
       CacheServer::GetResponse::kValueFieldNumber,
       "proto: CacheServer.GetResponse cannot carry a piece in field 5"},
      {"invalid UTF-8", &bad_text, CacheServer::GetResponse::kValueFieldNumber,
       "proto: field CacheServer.GetResponse.key contains invalid UTF-8"},
  };
  for (const Case& c : cases) {
    // The piece is a good one in each case, so the refusal comes from the payload or the field
    // number.
    auto frame = EncodePieceFrame(1, *c.payload, c.field, "piece", false);
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error().Text(), c.error) << c.name;
  }
}

// `base` with one to three random edits: a byte changed, a byte inserted, or the rest cut off.
std::string Mutated(const std::string& base, std::mt19937& gen) {
  std::string m = base;
  for (int edits = 1 + static_cast<int>(gen() % 3); edits > 0; --edits) {
    // Positions run from 0 to the size inclusive, which allows an insertion at the end. The + 1
    // also keeps the remainder defined when an earlier cut left the string empty.
    const size_t at = gen() % (m.size() + 1);
    switch (gen() % 3) {
      case 0:
        // At the end position there is no byte to change, so this edit does nothing; a cut there
        // is likewise without effect.
        if (at < m.size()) m[at] = static_cast<char>(gen());
        break;
      case 1:
        m.insert(at, 1, static_cast<char>(gen()));
        break;
      default:
        m = m.substr(0, at);
        break;
    }
  }
  return m;
}

// The view must agree with the runtime's parse on every input: the same outcome and, when both
// unpack, the same four fields.
void ExpectChunkViewMatchesRuntime(const std::string& encoded, const std::string& name) {
  Rpc::Segment s;
  s.mutable_payload()->set_type_url("type.googleapis.com/Rpc.Chunk");
  s.mutable_payload()->set_value(encoded);
  Rpc::Chunk runtime;
  const merrors::Error want = UnpackPayload(s, &runtime);
  Rpc::Chunk scratch;
  ChunkView view;
  const merrors::Error got = UnpackChunkView(s, &scratch, &view);
  // Error texts are compared as well as outcomes, so a view that fails for another reason than the
  // runtime is also caught.
  ASSERT_EQ(got ? got.Text() : "", want ? want.Text() : "") << name << ": " << Hex(encoded);
  // After a shared failure the outputs carry no meaning and are not compared.
  if (want) return;
  EXPECT_EQ(view.offset, runtime.offset()) << name;
  EXPECT_EQ(view.value, runtime.value()) << name;
  EXPECT_EQ(view.checksum, runtime.checksum()) << name;
  EXPECT_EQ(view.blob_hash, runtime.blobhash()) << name;
}

TEST(SegmentTest, ChunkViewUnpacksLikeTheRuntime) {
  Rpc::Chunk full;
  FillChunk(&full, 65536, std::string(kMaxSegmentValueSize, 'v'), 1 << 20, 0);
  // Set by hand: the piece is not the last of the value, so `FillChunk` left the hash at 0. All
  // bits set gives the longest varint, ten bytes.
  full.set_blobhash(~uint64_t{0});
  // The cases go from plain encodings through ones that hold repeated, unknown or wrongly typed
  // fields to broken ones. Tags can be read as number times 8 plus type: 0a is field 1 as bytes,
  // and 33 and 34 open and close a group of field 6.
  struct Case {
    std::string name;
    std::string encoded;
  } cases[] = {
      {"empty", ""},
      {"full", full.SerializeAsString()},
      {"value only", Unhex("12 03 61 62 63")},
      {"fields out of order", Unhex("20 05 12 01 61 08 07 18 09")},
      {"repeated value, last wins", Unhex("12 01 61 12 02 62 63")},
      {"repeated offset, last wins", Unhex("08 01 08 02")},
      {"checksum above 32 bits is cut", Unhex("18 ff ff ff ff ff ff ff ff ff 01")},
      {"ten-byte offset", Unhex("08 ff ff ff ff ff ff ff ff ff 01")},
      {"unknown field kept aside", Unhex("12 01 61 2a 02 78 79")},
      {"known field with another wire type", Unhex("0a 01 61 12 01 62")},
      {"unknown group", Unhex("33 08 01 34 12 01 61")},
      {"truncated value", Unhex("12 05 61")},
      {"truncated varint", Unhex("08 ff")},
      {"eleven-byte varint", Unhex("08 ff ff ff ff ff ff ff ff ff ff 01")},
      {"zero tag", Unhex("12 01 61 00")},
      {"field number 0", Unhex("02 01 61")},
      {"end group without start", Unhex("0c")},
      {"wire type 6", Unhex("0e 00")},
      {"huge length", Unhex("12 ff ff ff ff 0f")},
  };
  for (const Case& c : cases) ExpectChunkViewMatchesRuntime(c.encoded, c.name);

  // A value that points into the payload, not into the scratch message.
  Rpc::Segment s;
  s.mutable_payload()->set_type_url("type.googleapis.com/Rpc.Chunk");
  s.mutable_payload()->set_value(full.SerializeAsString());
  Rpc::Chunk scratch;
  ChunkView view;
  ASSERT_FALSE(UnpackChunkView(s, &scratch, &view));
  const std::string& payload = s.payload().value();
  // Together the two bounds put the whole view inside the payload. It stays usable only while the
  // segment is alive and unchanged.
  EXPECT_GE(view.value.data(), payload.data());
  EXPECT_LE(view.value.data() + view.value.size(), payload.data() + payload.size());
  // This encoding has just the chunk's own fields, so the scratch message must not have been
  // filled.
  EXPECT_TRUE(scratch.value().empty());

  // The name check is the client's, a refusal included.
  s.mutable_payload()->set_type_url("type.googleapis.com/Rpc.Error");
  // These bytes do not parse as an error message either, so the answer falls back to the mismatch
  // of names.
  s.mutable_payload()->set_value(Unhex("ff"));
  EXPECT_EQ(UnpackChunkView(s, &scratch, &view).Text(),
            "mismatched message type: got \"Rpc.Error\" want \"Rpc.Chunk\"");
  Rpc::Error refusal;
  refusal.set_code(Rpc::Error::NOT_IMPLEMENTED);
  s.mutable_payload()->set_value(refusal.SerializeAsString());
  EXPECT_EQ(UnpackChunkView(s, &scratch, &view).Text(),
            "server replied with error code 2 (NOT_IMPLEMENTED)");
}

// Looks for encodings that the listed cases did not think of. Starting from a valid chunk keeps
// many mutations close to valid, where the two readers are most likely to part.
TEST(SegmentTest, ChunkViewAgreesWithTheRuntimeOnMutatedEncodings) {
  Rpc::Chunk chunk;
  FillChunk(&chunk, 300, "some piece bytes", 1000, 77);
  // 300 + 16 is short of 1000, so the hash was left out; setting it puts all four fields into the
  // base encoding.
  chunk.set_blobhash(77);
  const std::string base = chunk.SerializeAsString();
  // A fixed seed makes each run see the same inputs, so the number in a failure's name is enough
  // to find the input again.
  std::mt19937 gen(5);
  for (int i = 0; i < 20000; ++i) {
    const std::string m = Mutated(base, gen);
    ExpectChunkViewMatchesRuntime(m, "mutation " + std::to_string(i));
    // A fatal assertion in the helper leaves only the helper; without this the loop would go on
    // and repeat the failure for later inputs.
    if (HasFatalFailure()) return;
  }
}

// The view reads what it reads as the runtime does, and reads everything writers produce.
void ExpectSegmentViewMatchesRuntime(const std::string& encoded, bool canonical,
                                     const std::string& name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(encoded.data());
  SegmentView view;
  const bool viewed = ViewCanonicalSegment({bytes, encoded.size()}, &view);
  Rpc::Segment runtime;
  const bool decoded = !DecodeSegment({bytes, encoded.size()}, &runtime);
  if (canonical) {
    EXPECT_TRUE(viewed) << name << ": " << Hex(encoded);
  }
  // A refusal is fine at this point, and it says nothing about whether the runtime could read the
  // bytes.
  if (!viewed) return;
  // The view must not accept a body that the runtime rejects, bad text in the type URL included.
  ASSERT_TRUE(decoded) << name << ": " << Hex(encoded);
  EXPECT_EQ(view.id, runtime.id()) << name;
  EXPECT_EQ(view.continues, runtime.continues()) << name;
  EXPECT_EQ(view.has_payload, runtime.has_payload()) << name;
  // For a segment without a payload the runtime hands out an empty default message, so this also
  // requires the view's strings to be empty.
  EXPECT_EQ(view.type_url, runtime.payload().type_url()) << name;
  EXPECT_EQ(view.value, runtime.payload().value()) << name;
}

// Feeds the helper both bodies from `EncodeSegment` and hand-made ones. Field order is free for
// the view: the body with `continues` first and the id last must still be read, while repeated and
// unknown fields need not be.
TEST(SegmentTest, SegmentViewReadsWhatWritersWriteLikeTheRuntime) {
  CacheServer::GetRequest get;
  get.set_nspace("ns");
  get.set_key("some key");
  const std::string get_url = "type.googleapis.com/CacheServer.GetRequest";
  struct Case {
    std::string name;
    std::string encoded;
    bool canonical;  // as writers produce it: the view must read it
  } cases[] = {
      {"empty", "", true},
      {"a get", *EncodeSegment(7, get, false), true},
      {"a get that continues", *EncodeSegment(1u << 31, get, true), true},
      {"an empty payload", *EncodeSegment(3, Rpc::InfoRequest(), false), true},
      {"fields out of order", Unhex("18 01 12 02 0a 00 08 05"), true},
      {"id repeated", Unhex("08 01 08 02"), false},
      {"payload repeated", Unhex("12 02 0a 00 12 02 0a 00"), false},
      {"url repeated", Unhex("12 04 0a 00 0a 00"), false},
      {"unknown segment field", Unhex("08 01 20 01"), false},
      {"unknown payload field", Unhex("12 02 18 01"), false},
      {"id with another wire type", Unhex("0a 00"), false},
      {"url not UTF-8", Unhex("12 03 0a 01 ff"), false},
      {"truncated payload", Unhex("12 05 0a 01 61"), false},
      {"truncated url", Unhex("12 03 0a 05 61"), false},
      {"truncated varint", Unhex("08 ff"), false},
      {"zero tag", Unhex("08 01 00"), false},
      {"huge length", Unhex("12 ff ff ff ff 0f"), false},
  };
  for (const Case& c : cases) ExpectSegmentViewMatchesRuntime(c.encoded, c.canonical, c.name);

  // The view's bytes are the frame's own.
  const std::string frame = *EncodeSegment(9, get, false);
  SegmentView view;
  ASSERT_TRUE(
      ViewCanonicalSegment({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}, &view));
  EXPECT_EQ(view.type_url, get_url);
  // The same containment check as for the chunk view: the value lies within the frame, so the
  // frame must outlive the view.
  EXPECT_GE(view.value.data(), frame.data());
  EXPECT_LE(view.value.data() + view.value.size(), frame.data() + frame.size());
  // Parsing straight from the view shows that its bounds are exact: the bytes are a complete
  // request with no neighbours attached.
  CacheServer::GetRequest back;
  ASSERT_TRUE(back.ParseFromArray(view.value.data(), static_cast<int>(view.value.size())));
  EXPECT_EQ(back.key(), "some key");
}

TEST(SegmentTest, SegmentViewAgreesWithTheRuntimeOnMutatedEncodings) {
  CacheServer::GetRequest get;
  get.set_nspace("namespace");
  get.set_key("a key of some length");
  // A non-zero id and a set flag put all three segment fields into the base, so mutations can hit
  // each of them.
  const std::string base = *EncodeSegment(300, get, true);
  std::mt19937 gen(11);
  for (int i = 0; i < 20000; ++i) {
    const std::string m = Mutated(base, gen);
    // Passed as not canonical because an edit may or may not leave the canonical form; agreement
    // is required just where the view accepts.
    ExpectSegmentViewMatchesRuntime(m, false, "mutation " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
}

// --- pieces ---

TEST(PieceTest, Crc32IsIEEE) {
  EXPECT_EQ(Crc32(""), 0u);
  // The usual check value for CRC-32 with the IEEE polynomial; another polynomial or bit order
  // would give a different number.
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
  // The same number as in the golden chunk above, whose value is also "a".
  EXPECT_EQ(Crc32("a"), 0xe8b7be43u);
}

TEST(PieceTest, ChunkLayout) {
  // The last two columns are what is expected. A 200000-byte value splits at 65536: three full
  // pieces reach 196608 and 3392 bytes remain. In the last case 65536 + 65536 equals the size, and
  // because the comparison is strict no further piece follows.
  struct Case {
    uint64_t offset, len, size;
    bool continues;
    uint64_t blob_hash;
  } cases[] = {
      {65536, 1, 65537, false, 42},       // the one-byte tail of a 65537-byte value
      {65536, 65536, 200000, true, 0},    // a middle piece carries no hash
      {196608, 3392, 200000, false, 42},  // the last piece of 200000 bytes
      {65536, 65536, 131072, false, 42},  // a last piece that ends exactly at size
  };
  for (const Case& c : cases) {
    Rpc::Chunk chunk;
    std::string piece(c.len, 'q');
    // `piece` is copied into the call, not moved, since the checks below still need it. The hash
    // 42 is passed for each case, and `FillChunk` decides whether it is kept.
    FillChunk(&chunk, c.offset, piece, c.size, 42);
    EXPECT_EQ(PieceContinues(c.offset, c.len, c.size), c.continues) << c.offset;
    EXPECT_EQ(chunk.offset(), c.offset);
    EXPECT_EQ(chunk.value(), piece);
    EXPECT_EQ(chunk.checksum(), Crc32(piece));
    EXPECT_EQ(chunk.blobhash(), c.blob_hash) << c.offset;
  }
}

}  // namespace
}  // namespace vellicor::pb
