#include "zelkit/data/aes_cryptographic.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/log_capture.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"

namespace zel {
namespace {

// Passwords that every form must carry: lengths around the block size, Windows-1252 letters and
// symbols, the five bytes Windows-1252 leaves undefined (as the control characters Windows maps
// them to), blanks and ini-special characters.
const std::vector<std::string>& OlderFormPasswords() {
  static const std::vector<std::string> passwords = {
      "S3cret!",
      "a",
      "exactly15chars!",
      "exactly16chars!!",
      "exactly17chars!!!",
      "pässwörd€ŸÀ",
      "with blanks inside",
      "k=v;#[x]\"'",
      "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D",
      std::string(100, 'z'),
  };
  return passwords;
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(AESCryptographic, StoredFormsFromEarlierReleasesStillDecode) {
  // The built-in secrets are part of every stored password: these were produced by this system
  // and must decode forever. The first two were checked against the openssl command line.
  EXPECT_EQ(VXEncryptString("Ci+1nvDlRTeJqkH2SamVFQ==", false), "S3cret!");
  EXPECT_EQ(AESDecryptHex("651F12E8E5110B443BD45E6A2F94F128"), "S3cret!");
  EXPECT_EQ(XorPassword("L,|mzk>"), "S3cret!");
}

TEST(AESCryptographic, EveryFormRoundTrips) {
  for (const auto& pw : OlderFormPasswords()) {
    ASSERT_TRUE(CanStoreInOlderForms(pw)) << pw;
    const std::string hex = AESEncryptHex(pw);
    EXPECT_TRUE(std::regex_match(hex, std::regex("([0-9A-F]{32})+"))) << pw;
    EXPECT_EQ(AESDecryptHex(hex), pw);
    EXPECT_EQ(AESDecryptHex(LowerCase(hex)), pw);
    EXPECT_EQ(AESDecryptHex(hex + "7"), pw) << "an odd last digit is ignored";

    const std::string xored = XorPassword(pw);
    EXPECT_NE(xored, pw);
    EXPECT_EQ(Utf8Length(xored), Utf8Length(pw));
    EXPECT_EQ(XorPassword(xored), pw);

    const std::string current = VXEncryptString(pw, true);
    EXPECT_TRUE(std::regex_match(current, std::regex("([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|"
                                                     "[A-Za-z0-9+/]{3}=)?")))
        << current;
    EXPECT_EQ(VXEncryptString(current, false), pw);
  }
  // The current form carries any text.
  for (const std::string pw : {"中文パスワード", "emoji 🔑", ""}) {
    EXPECT_EQ(VXEncryptString(VXEncryptString(pw, true), false), pw);
  }
  EXPECT_EQ(XorPassword(""), "");
}

TEST(AESCryptographic, XorPasswordIsItsOwnInverseOverAllOfWindows1252) {
  std::string all;
  for (int b = 1; b < 256; ++b) {
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) {
      all += "\xC2";
      all += static_cast<char>(b);
    } else {
      all += Cp1252ToUtf8(std::string(1, static_cast<char>(b)));
    }
  }
  ASSERT_TRUE(CanStoreInOlderForms(all));
  EXPECT_EQ(Utf8Length(XorPassword(all)), 255u);
  EXPECT_EQ(XorPassword(XorPassword(all)), all);
}

TEST(AESCryptographic, OlderFormsCannotHoldCharactersOutsideWindows1252) {
  EXPECT_FALSE(CanStoreInOlderForms("中文"));
  EXPECT_FALSE(CanStoreInOlderForms("ok🔑"));
  EXPECT_FALSE(CanStoreInOlderForms("\xFF\xFE"));  // not UTF-8
  EXPECT_TRUE(CanStoreInOlderForms(""));
  // What cannot be held becomes "?".
  EXPECT_EQ(AESDecryptHex(AESEncryptHex("a中b")), "a?b");
}

TEST(AESCryptographic, AESDecryptHexRaisesTheThreeErrors) {
  // Single blocks with chosen plain text: the first block of a longer cipher text.
  const auto firstBlock = [](const std::string& sixteenBytes) {
    return AESEncryptHex(sixteenBytes).substr(0, 32);
  };
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"", "Invalid input data"},
      {"7", "Invalid input data"},  // one digit: no byte
      {"zz00", "Invalid input data"},
      {"651F12E8E5110B443BD45E6A2F94F12G", "Invalid input data"},
      {std::string(30, 'A'), "Input size is not multiple AES block size"},
      {std::string(34, 'A'), "Input size is not multiple AES block size"},
      {firstBlock(std::string("0123456789abcde\0", 16)), "Error decoding in PKCS"},
      {firstBlock("0123456789abcde\x11"), "Error decoding in PKCS"},
      {firstBlock("0123456789abcde\xC3\xBF"), "Error decoding in PKCS"},  // last byte 0xFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageOf([&] { AESDecryptHex(c.input); }), c.message) << c.input;
  }
}

TEST(AESCryptographic, AESDecryptHexChecksOnlyTheLastPaddingByte) {
  const auto firstBlock = [](const std::string& sixteenBytes) {
    return AESEncryptHex(sixteenBytes).substr(0, 32);
  };
  // A last byte of 16: the block contributes nothing.
  EXPECT_EQ(AESDecryptHex(firstBlock(std::string(16, '\x10'))), "");
  EXPECT_EQ(AESDecryptHex(firstBlock("0123456789abcdef") + firstBlock(std::string(16, '\x10'))),
            "0123456789abcdef");
  // The other padding bytes are not inspected.
  EXPECT_EQ(AESDecryptHex(firstBlock("abcdefghijklmn\x05\x02")), "abcdefghijklmn");
}

TEST(AESCryptographic, TextThatIsNotHexadecimalIsLoggedAndRejected) {
  capture::TLogCaptureScope capture;
  const std::string storedCurrentForm = VXEncryptString("S3cret!", true);
  EXPECT_EQ(MessageOf([&] { AESDecryptHex(storedCurrentForm); }), "Invalid input data");
  EXPECT_TRUE(
      capture.Log().HasStartingWith("ERROR", "Exception in AESCryptographic.Hex2String. Error="));
  for (const auto& line : capture.Log().Lines()) {
    EXPECT_EQ(line.text.find(storedCurrentForm), std::string::npos) << line.text;
  }
}

TEST(AESCryptographic, Hex2StringDecodesPairs) {
  EXPECT_EQ(Hex2String("0aFF10"), std::string("\x0a\xff\x10"));
  EXPECT_EQ(Hex2String("abc"), std::string("\xab"));
  EXPECT_EQ(Hex2String(""), "");
  EXPECT_EQ(MessageOf([] { Hex2String("12az"); }),
            "the text of 4 characters is not hexadecimal at position 4");
  EXPECT_EQ(MessageOf([] { Hex2String("Ci+1nvDl"); }),
            "the text of 8 characters is not hexadecimal at position 2");
  EXPECT_EQ(String2Hex(std::string("\x00\xab\x7f", 3)), "00AB7F");
}

TEST(AESCryptographic, VXEncryptStringFailsQuietlyWithATraceLine) {
  const std::string valid = VXEncryptString("S3cret!", true);
  std::string lastBlockChanged = valid;
  lastBlockChanged[valid.size() - 4] = lastBlockChanged[valid.size() - 4] == 'A' ? 'B' : 'A';
  const std::string inputs[] = {
      "not base64!",
      "QUJD",                    // three bytes: not a whole block
      AESEncryptHex("S3cret!"),  // the older cloud form
      "TDx8bXprPg",              // Base64 without its padding
      lastBlockChanged,          // wrong padding after decryption
      valid.substr(0, valid.size() - 4) + "====",
  };
  for (const auto& input : inputs) {
    capture::TLogCaptureScope capture;
    EXPECT_EQ(VXEncryptString(input, false), "") << input;
    EXPECT_TRUE(capture.Log().HasStartingWith(
        "TRACE", "ZelUtil.VXEncryptString: Error encrypting/decrypting pswd: "))
        << input;
  }
  capture::TLogCaptureScope capture;
  EXPECT_EQ(VXEncryptString("", false), "");
  EXPECT_TRUE(capture.Log().Lines().empty());
}

}  // namespace
}  // namespace zel
