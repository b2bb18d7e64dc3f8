/*
 * Converts passwords between stored forms and text. VXEncryptString uses the current form:
 * PKCS#7-padded AES-256-ECB under a key hashed from a built-in passphrase, carried as Base64.
 * AESEncryptHex and AESDecryptHex handle an AES-128-ECB form over Windows-1252 bytes, carried as
 * upper-case hexadecimal, and XorPassword masks the same bytes. AnsiToText and TextToAnsi carry
 * bytes between text and the code page so that a round trip keeps every byte, which
 * CanStoreInOlderForms tests.
 */
#include "zelkit/data/aes_cryptographic.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

// The built-in secrets. Changing any of them makes every stored password unreadable.
constexpr std::array<unsigned char, 16> kAesKey = {0x86, 0x43, 0x4C, 0xC6, 0x4C, 0xEB, 0xF2, 0x81,
                                                   0x50, 0x3F, 0x30, 0x76, 0x8A, 0x0A, 0x78, 0x8C};
constexpr char kCodecPassphrase[] =
    "mrrTE,Z5%@d1bw)v]RqWY@|Sd*0%rqYi@OR3g56o-|GP9Hu~yF[;Ty_,2Au|eB+I?*X|SVXG^,VEAcdYC,o.80fP^pn7#"
    "qs/BJ%8sxI]QM6,GaouL:As6h!";
// The build fails if the passphrase's length changes, since the codec key is its hash.
static_assert(sizeof(kCodecPassphrase) - 1 == 119, "the codec passphrase has 119 characters");
// Below 0x20 the mask keeps every printable ASCII character printable, except "`", which
// becomes DEL.
constexpr unsigned char kPasswordMask = 0x1F;

// AES works on 16-byte blocks for both key sizes used here.
constexpr size_t kBlockSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Runs an ECB cipher without OpenSSL's own padding over whole blocks.
std::string EcbBlocks(const EVP_CIPHER* cipher, const unsigned char* key, bool encrypt,
                      const std::string& input) {
  // The unique_ptr frees the context on every path, including the throws below.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    throw Exception("cannot set up the cipher");
  }
  // With padding off, EVP_CipherFinal_ex fails on input that is not whole blocks, and decryption
  // leaves the padding bytes in the result for the callers to check and strip.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One extra block of room covers whatever Update and Final write together; the result is then
  // shrunk to the count actually written.
  std::string output(input.size() + kBlockSize, '\0');
  int outLen = 0;
  int finalLen = 0;
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  if (EVP_CipherUpdate(ctx.get(), out, &outLen,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + outLen, &finalLen) != 1) {
    throw Exception("cipher operation failed");
  }
  output.resize(static_cast<size_t>(outLen + finalLen));
  return output;
}

std::string PadPkcs7(std::string bytes) {
  // Always pads, 1 to 16 bytes that each hold the count: 13 bytes get three bytes of 0x03, and 16
  // bytes get a whole block of 0x10.
  const size_t pad = kBlockSize - bytes.size() % kBlockSize;
  bytes.append(pad, static_cast<char>(pad));
  return bytes;
}

// Windows-1252 leaves five bytes undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D); Windows maps them to
// the control characters of the same number, and so do these conversions, so that every byte
// survives the way from bytes to text and back.
bool IsUndefinedCp1252(unsigned c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

std::string AnsiToText(const std::string& bytes) {
  std::string text;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Each undefined byte is written as 0xC2 followed by the byte, the UTF-8 form of the control
    // character with that number; Cp1252ToUtf8 would give U+FFFD and lose the byte.
    if (IsUndefinedCp1252(c)) {
      text += static_cast<char>(0xC2);
      text += static_cast<char>(c);
    } else {
      text += Cp1252ToUtf8(std::string_view(&ch, 1));
    }
  }
  return text;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for anything unexpected).
size_t Utf8SequenceLength(unsigned char lead) {
  // The text reaching here has passed IsValidUtf8, so the lead byte's range gives the true length.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string TextToAnsi(const std::string& text) {
  // Text that is not UTF-8 is taken to be Windows-1252 bytes already.
  if (!IsValidUtf8(text)) return text;
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8SequenceLength(static_cast<unsigned char>(text[i]));
    const std::string_view ch(text.data() + i, len);
    // A 0xC2 sequence holding an undefined byte turns back into that byte, undoing AnsiToText.
    if (len == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 &&
        IsUndefinedCp1252(static_cast<unsigned char>(ch[1]))) {
      bytes += ch[1];
    } else {
      // Utf8ToCp1252 gets one character at a time and gives its byte, or '?' when the code page
      // lacks it.
      bytes += Utf8ToCp1252(ch);
    }
    i += len;
  }
  return bytes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form a 24-bit number split into four 6-bit digits; missing bytes count as zero
    // and their digits become '=', so "M" gives "TQ==".
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64Alphabet[n & 63] : '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict Base64 with padding; raises on anything else.
std::string Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) throw Exception("the text is not Base64 (length)");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may carry padding, as a final "=" or a final "=="; "ab=c" is refused
    // because its third character is '=' while its fourth is not.
    const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (padding == 1 && text[i + 2] == '=') throw Exception("the text is not Base64 (padding)");
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      // Padding positions add six zero bits, so the shifts line up as for a full group; a '='
      // anywhere else fails Base64Value.
      if (k >= 4 - padding) {
        if (c != '=') throw Exception("the text is not Base64 (padding)");
      } else {
        v = Base64Value(c);
        if (v < 0) throw Exception("the text is not Base64 (character)");
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // Each '=' drops one output byte: two give one byte, and one gives two.
    out += static_cast<char>((n >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Hashes the passphrase without its terminating NUL on each call; the 32-byte digest is the
// AES-256 key.
std::array<unsigned char, SHA256_DIGEST_LENGTH> CodecKey() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> key{};
  SHA256(reinterpret_cast<const unsigned char*>(kCodecPassphrase), sizeof(kCodecPassphrase) - 1,
         key.data());
  return key;
}

std::string CurrentFormEncrypt(const std::string& text) {
  const auto key = CodecKey();
  return Base64Encode(EcbBlocks(EVP_aes_256_ecb(), key.data(), true, PadPkcs7(text)));
}

std::string CurrentFormDecrypt(const std::string& base64) {
  const std::string cipherText = Base64Decode(base64);
  // Empty cipher text is refused too, so plain.back() below always has a byte to read.
  if (cipherText.empty() || cipherText.size() % kBlockSize != 0) {
    throw Exception("the cipher text is not a whole number of blocks");
  }
  const auto key = CodecKey();
  std::string plain = EcbBlocks(EVP_aes_256_ecb(), key.data(), false, cipherText);
  // The full PKCS#7 check: a text of another form fails here far more often than by its last
  // byte alone.
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > kBlockSize) throw Exception("wrong padding");
  // With pad at most 16 and the plain text at least one 16-byte block long, plain.size() - pad
  // never underflows.
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) throw Exception("wrong padding");
  }
  plain.resize(plain.size() - pad);
  // The UTF-8 check turns away most texts of another form whose padding passed by chance.
  if (!IsValidUtf8(plain)) throw Exception("the decrypted text is not UTF-8");
  return plain;
}

}  // namespace

std::string VXEncryptString(const std::string& text, bool encrypt) {
  try {
    if (encrypt) return CurrentFormEncrypt(text);
    // Empty text decrypts to empty without touching the cipher, whereas encrypting empty text
    // gives one whole block of padding.
    if (text.empty()) return {};
    return CurrentFormDecrypt(text);
  } catch (const std::exception& e) {
    ZelLogFile().WriteTrace(
        std::string("ZelUtil.VXEncryptString: Error encrypting/decrypting pswd: ") + e.what());
  } catch (...) {
    ZelLogFile().WriteTrace(
        "ZelUtil.VXEncryptString: Error encrypting/decrypting pswd: unknown error");
  }
  return {};
}

std::string Hex2String(const std::string& hexText) {
  std::string bytes;
  bytes.reserve(hexText.size() / 2);
  // Reads pairs of digits; "4A" gives the byte 0x4A.
  for (size_t i = 0; i + 1 < hexText.size(); i += 2) {
    const int high = HexDigit(hexText[i]);
    const int low = HexDigit(hexText[i + 1]);
    // The reported position is one-based: at i = 4, a bad first digit reports 5 and a bad second
    // digit reports 6.
    if (high < 0 || low < 0) {
      // The text itself stays out of the message: it may be a stored password of another form,
      // which anyone holding this program can decode, and the message goes to the log.
      throw Exception("the text of " + std::to_string(hexText.size()) +
                      " characters is not hexadecimal at position " +
                      std::to_string(i + (high < 0 ? 1 : 2)));
    }
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string String2Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Upper-case digits, high nibble first: the byte 0x4A gives "4A".
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string AESDecryptHex(const std::string& hexText) {
  std::string bytes;
  try {
    bytes = Hex2String(hexText);
  } catch (const std::exception& e) {
    ZelLogFile().WriteError(std::string("Exception in AESCryptographic.Hex2String. Error=") +
                            e.what());
    // Text that is not hexadecimal is no cipher text at all.
    bytes.clear();
  }
  if (bytes.empty()) throw Exception("Invalid input data");
  if (bytes.size() % kBlockSize != 0) throw Exception("Input size is not multiple AES block size");
  std::string plain = EcbBlocks(EVP_aes_128_ecb(), kAesKey.data(), false, bytes);
  // The last byte gives how many bytes to drop: a final 0x03 removes three.
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > kBlockSize) throw Exception("Error decoding in PKCS");
  plain.resize(plain.size() - pad);
  // The bytes are Windows-1252, and AnsiToText turns them into UTF-8 text while keeping undefined
  // bytes as control characters.
  return AnsiToText(plain);
}

std::string AESEncryptHex(const std::string& password) {
  // The password becomes Windows-1252 bytes before padding, so characters the code page lacks are
  // stored as '?'.
  return String2Hex(
      EcbBlocks(EVP_aes_128_ecb(), kAesKey.data(), true, PadPkcs7(TextToAnsi(password))));
}

std::string XorPassword(const std::string& text) {
  std::string bytes = TextToAnsi(text);
  // XOR with the mask changes only the low five bits, so applying it twice gives the original
  // bytes back; the same call both masks and unmasks.
  for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ kPasswordMask);
  return AnsiToText(bytes);
}

bool CanStoreInOlderForms(const std::string& password) {
  // True only when the text passes through the code page and back unchanged; a character outside
  // the code page becomes '?' and so fails the comparison.
  return IsValidUtf8(password) && AnsiToText(TextToAnsi(password)) == password;
}

}  // namespace zel
