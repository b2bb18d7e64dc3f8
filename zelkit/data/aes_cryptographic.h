#pragma once

#include <string>

// The stored forms of database passwords (unit AESCryptographic) and the routines that turn them
// back into passwords, with their counterparts that produce them:
//
//   current form     Base64 of AES-256-ECB (PKCS#7) under SHA-256 of a built-in passphrase, over
//                    the UTF-8 text                      VXEncryptString
//   older cloud form hexadecimal of AES-128-ECB (PKCS#7) under a built-in key, over the
//                    Windows-1252 bytes of the password  AESDecryptHex / AESEncryptHex
//   older on-premise each Windows-1252 byte XOR a built-in one-byte mask
//                                                        XorPassword (its own inverse)
//
// The older forms work on the Windows-1252 bytes of a password, so that passwords stored by
// earlier installations decode the same; every routine takes and gives UTF-8 text. All routines
// are stateless and safe to call from any thread.
namespace zel {

// Encrypts (`encrypt` true) the text to the current form, or decrypts (`encrypt` false) a
// current-form text to the password. Never raises: on any failure (text that is not Base64, a
// wrong padding, a result that is not UTF-8) it writes the trace line
// "ZelUtil.VXEncryptString: Error encrypting/decrypting pswd: " + reason and returns empty text.
// Decrypting empty text gives empty text.
std::string VXEncryptString(const std::string& text, bool encrypt);

// Decrypts the older cloud form (hexadecimal text, either letter case) to the password.
// Raises zel::Exception with "Invalid input data" when the text gives no bytes (it is empty or
// not hexadecimal; the latter is logged at error level first), "Input size is not multiple AES
// block size" when the byte count is not a multiple of 16, and "Error decoding in PKCS" when the
// last byte is 0 or above 16 (only that byte of the padding is checked).
std::string AESDecryptHex(const std::string& hexText);

// Encrypts a password to the older cloud form (upper-case hexadecimal). Characters that
// Windows-1252 cannot hold become "?" (see CanStoreInOlderForms).
std::string AESEncryptHex(const std::string& password);

// The bytes that hexadecimal text encodes: each pair of digits one byte, first digit high; an odd
// last digit is ignored. Raises zel::Exception giving the text's length and the position of the
// first character that is not a hexadecimal digit (never the text: it may be a stored password).
std::string Hex2String(const std::string& hexText);

// The bytes as upper-case hexadecimal text (two digits a byte).
std::string String2Hex(const std::string& bytes);

// The older on-premise form: every character's Windows-1252 byte XOR the password mask. The
// transform is its own inverse for every text the older forms can hold; empty gives empty.
std::string XorPassword(const std::string& text);

// True when every character of the UTF-8 text has a Windows-1252 byte, so that the older forms
// carry the password unchanged.
bool CanStoreInOlderForms(const std::string& password);

}  // namespace zel
