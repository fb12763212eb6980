#include "pkg/mbase64/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace vellicor::mbase64 {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(std::string_view alphabet) {
  Table t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kURLTable = MakeTable(kURL);

merrors::Error Illegal(size_t at) {
  return merrors::Errorf("illegal base64 data at input byte {}", at);
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// OpenSSL counts lengths in ints; larger inputs go in pieces of whole three-byte groups.
constexpr size_t kEncodePiece = size_t{3} << 20;

std::string EncodeStdPadded(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kEncodePiece) {
    const size_t n = std::min(kEncodePiece, bytes.size() - at);
    // The output gets a terminating NUL beyond the symbols, hence the scratch byte.
    std::string piece((n + 2) / 3 * 4 + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                    static_cast<int>(n));
    out.replace(written, static_cast<size_t>(len), piece, 0, static_cast<size_t>(len));
    written += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view bytes) { return EncodeStdPadded(bytes); }

std::string EncodeRawURL(std::string_view bytes) {
  std::string out = EncodeStdPadded(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

namespace {

// Reads `text` as Decode does and gives its error, or the count of padding symbols of the last
// group. With `groups`, the symbols go there too, translated to the standard alphabet, in whole
// groups of four with padding as 'A' (zero bits); without, the text is only checked.
merrors::Result<size_t> Scan(std::string_view text, const DecodeOptions& options,
                             std::string* groups) {
  const Table& table = options.url_alphabet ? kURLTable : kStdTable;
  // Read once: the stores into `groups` would otherwise have the options read again per symbol.
  const bool skip_line_breaks = options.skip_line_breaks;
  size_t quantum = 0;  // symbols in the current group of four
  size_t pad = 0;
  size_t pad_start = 0;
  int last = 0;  // the value of the last data symbol
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skip_line_breaks && IsLineBreak(c)) continue;
    if (c == '=') {
      if (quantum < 2) return merrors::Fail(Illegal(i));
      if (pad == 0) pad_start = i;
      ++pad;
      if (groups != nullptr) groups->push_back('A');
      if (++quantum == 4) {
        // Nothing but passed-over line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (!(skip_line_breaks && IsLineBreak(text[j]))) {
            return merrors::Fail(Illegal(j));
          }
        }
        quantum = 0;
        break;
      }
      continue;
    }
    const int8_t v = table[static_cast<uint8_t>(c)];
    if (pad > 0 || v < 0) return merrors::Fail(Illegal(pad > 0 ? pad_start : i));
    if (groups != nullptr) groups->push_back(kStd[static_cast<size_t>(v)]);
    last = v;
    quantum = (quantum + 1) % 4;
  }
  if (quantum != 0) {
    if (options.padding_required || quantum == 1 || pad > 0) {
      return merrors::Fail(Illegal(text.size()));
    }
    pad = 4 - quantum;
    if (groups != nullptr) groups->append(pad, 'A');
  }
  // Of the last data symbol's six bits, a group with one padding symbol uses four, one with two
  // uses two.
  if (options.strict && pad > 0 && (last & ((1 << (2 * pad)) - 1)) != 0) {
    return merrors::Fail(Illegal(text.size() - 1));
  }
  return pad;
}

}  // namespace

merrors::Error Check(std::string_view text, const DecodeOptions& options) {
  merrors::Result<size_t> scanned = Scan(text, options, nullptr);
  return scanned ? merrors::Error() : scanned.error();
}

merrors::Result<std::string> Decode(std::string_view text, const DecodeOptions& options) {
  std::string groups;
  groups.reserve(text.size() + 3);
  merrors::Result<size_t> pad = Scan(text, options, &groups);
  if (!pad) return merrors::Fail(pad.error());
  std::string out(groups.size() / 4 * 3, '\0');
  // The groups hold only alphabet symbols, so OpenSSL has nothing to refuse; like encoding, it
  // goes in pieces that an int can count.
  for (size_t at = 0; at < groups.size(); at += 4 * kEncodePiece / 3) {
    const size_t n = std::min(4 * kEncodePiece / 3, groups.size() - at);
    const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at / 4 * 3),
                                    reinterpret_cast<const unsigned char*>(groups.data() + at),
                                    static_cast<int>(n));
    if (len < 0) return merrors::Fail(Illegal(0));
  }
  out.resize(out.size() - *pad);
  return out;
}

}  // namespace vellicor::mbase64
