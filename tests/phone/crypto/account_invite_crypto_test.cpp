#include "phone/crypto/account_invite_crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "shared/crypto/quillane_crypto_error.h"
#include "test_support/thrown_crypto_error_case.h"

namespace quillane {
namespace {

using Case = QuillaneCryptoError::Case;

using testing_support::thrownCryptoErrorCase;

Bytes rawPublic(const X25519PrivateKey& key) {
  const auto raw = key.publicKey().raw();
  return Bytes(raw.begin(), raw.end());
}

class AccountInviteCryptoTest : public ::testing::Test {
 protected:
  X25519PrivateKey requester = X25519PrivateKey::generate();
  X25519PrivateKey approver = X25519PrivateKey::generate();
  Bytes requesterKey = rawPublic(requester);
  Bytes approverKey = rawPublic(approver);
  Bytes requesterNonce = AccountInviteCrypto::generateNonce();
  Bytes approverNonce = AccountInviteCrypto::generateNonce();
  Bytes plaintext = toBytes(R"({"account":"owner","grant":"device"})");

  Bytes seal(std::optional<ByteView> fixedNonce = std::nullopt,
             std::string_view requestId = "r-1") {
    return AccountInviteCrypto::sealInvite(plaintext, approver, requesterKey, requesterNonce,
                                           approverNonce, requestId, fixedNonce);
  }
  Bytes open(ByteView sealed, std::string_view requestId = "r-1") {
    return AccountInviteCrypto::openInvite(sealed, requester, requesterNonce, approverKey,
                                           approverNonce, requestId);
  }
};

TEST_F(AccountInviteCryptoTest, CommitmentBindsKeyAndNonce) {
  EXPECT_EQ(requesterNonce.size(), 16u);
  EXPECT_NE(AccountInviteCrypto::generateNonce(), requesterNonce);

  Bytes commitment = AccountInviteCrypto::computeCommitment(requesterKey, requesterNonce);
  Bytes input = requesterKey;
  input.insert(input.end(), requesterNonce.begin(), requesterNonce.end());
  Sha256Digest digest = sha256(input);
  EXPECT_EQ(commitment, Bytes(digest.begin(), digest.end()));

  EXPECT_TRUE(AccountInviteCrypto::verifyCommitment(commitment, requesterKey, requesterNonce));
  EXPECT_FALSE(AccountInviteCrypto::verifyCommitment(commitment, approverKey, requesterNonce));
  Bytes flipped = commitment;
  flipped.back() ^= 1;
  EXPECT_FALSE(AccountInviteCrypto::verifyCommitment(flipped, requesterKey, requesterNonce));
  EXPECT_FALSE(AccountInviteCrypto::verifyCommitment(ByteView(commitment).first(31), requesterKey,
                                                     requesterNonce));
  EXPECT_FALSE(AccountInviteCrypto::verifyCommitment(commitment, ByteView(requesterKey).first(31),
                                                     requesterNonce));
}

TEST_F(AccountInviteCryptoTest, BothSidesDeriveTheSameKeyAndCode) {
  Bytes requesterSide = AccountInviteCrypto::deriveInviteKey(
      requester, approverKey, requesterKey, requesterNonce, approverKey, approverNonce);
  Bytes approverSide = AccountInviteCrypto::deriveInviteKey(
      approver, requesterKey, requesterKey, requesterNonce, approverKey, approverNonce);
  EXPECT_EQ(requesterSide.size(), 32u);
  EXPECT_EQ(requesterSide, approverSide);

  std::string code = AccountInviteCrypto::computeSixDigitCode(requesterKey, requesterNonce,
                                                              approverKey, approverNonce);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;

  // Any changed bit of a transcript value changes the key.
  Bytes changedNonce = approverNonce;
  changedNonce[15] ^= 0x80;
  EXPECT_NE(AccountInviteCrypto::deriveInviteKey(requester, approverKey, requesterKey,
                                                 requesterNonce, approverKey, changedNonce),
            requesterSide);
}

TEST_F(AccountInviteCryptoTest, CodeIsTheFirstDigestWordModuloAMillionWithLeadingZeros) {
  // Search for inputs whose code is below 100000 and check it against the digest directly.
  Bytes nonce(16, 0);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    nonce[0] = static_cast<std::uint8_t>(attempt);
    nonce[1] = static_cast<std::uint8_t>(attempt >> 8);
    Bytes input = toBytes(AccountInviteCrypto::sasDomainPrefix);
    for (ByteView part : {ByteView(requesterKey), ByteView(nonce), ByteView(approverKey),
                          ByteView(approverNonce)}) {
      input.insert(input.end(), part.begin(), part.end());
    }
    Sha256Digest digest = sha256(input);
    std::uint32_t word = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                         (std::uint32_t{digest[2]} << 8) | digest[3];
    if (word % 1000000 >= 100000) continue;
    std::string code =
        AccountInviteCrypto::computeSixDigitCode(requesterKey, nonce, approverKey, approverNonce);
    std::string expected = std::to_string(word % 1000000);
    expected.insert(0, 6 - expected.size(), '0');
    EXPECT_EQ(code, expected);
    EXPECT_EQ(code[0], '0');
    EXPECT_EQ(AccountInviteCrypto::formatCodeForDisplay(code),
              code.substr(0, 3) + " " + code.substr(3));
    return;
  }
  FAIL() << "no small code found";
}

TEST(AccountInviteCryptoDisplayTest, GroupsExactlySixCharacters) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"012345", "012 345"},
      {"12345", "12345"},
      {"1234567", "1234567"},
      {"", ""},
      {"abcdéf", "abc déf"},
      // Six characters, one of them written with a combining accent.
      {"abcde\xCC\x81"
       "f",
       "abc de\xCC\x81"
       "f"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AccountInviteCrypto::formatCodeForDisplay(row.in), row.out) << row.in;
  }
}

TEST_F(AccountInviteCryptoTest, SealedInviteOpensForTheRequesterOnly) {
  Bytes sealed = seal();
  EXPECT_EQ(sealed.size(), 12 + plaintext.size() + 16);
  EXPECT_EQ(open(sealed), plaintext);

  Bytes fixed(12, 9);
  Bytes reproducible = seal(ByteView(fixed));
  EXPECT_EQ(seal(ByteView(fixed)), reproducible);
  EXPECT_EQ(Bytes(reproducible.begin(), reproducible.begin() + 12), fixed);
  EXPECT_EQ(open(reproducible), plaintext);
  Bytes fresh = seal();
  EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 12), Bytes(fresh.begin(), fresh.begin() + 12));

  Bytes flipped = sealed;
  flipped[14] ^= 1;
  Bytes otherNonce = requesterNonce;
  otherNonce[0] ^= 1;
  Bytes tooShort(27, 0);
  X25519PrivateKey stranger = X25519PrivateKey::generate();
  const std::function<void()> failures[] = {
      [&] { open(sealed, "r-2"); },
      [&] { open(sealed, ""); },
      [&] { open(flipped); },
      [&] { open(tooShort); },
      [&] {
        AccountInviteCrypto::openInvite(sealed, requester, otherNonce, approverKey, approverNonce,
                                        "r-1");
      },
      [&] {
        AccountInviteCrypto::openInvite(sealed, stranger, requesterNonce, approverKey,
                                        approverNonce, "r-1");
      },
  };
  for (const auto& failure : failures) {
    EXPECT_EQ(thrownCryptoErrorCase(failure), Case::aeadAuthenticationFailed);
  }
}

TEST_F(AccountInviteCryptoTest, WrongLengthsAndUnusableKeysAreInvalidKeyMaterial) {
  ByteView shortKey = ByteView(requesterKey).first(31);
  ByteView shortNonce = ByteView(requesterNonce).first(15);
  Bytes zeroPoint(32, 0);
  Bytes fixedOf11(11, 0);
  const std::function<void()> failures[] = {
      [&] { AccountInviteCrypto::computeCommitment(shortKey, requesterNonce); },
      [&] { AccountInviteCrypto::computeCommitment(requesterKey, shortNonce); },
      [&] {
        AccountInviteCrypto::computeSixDigitCode(shortKey, requesterNonce, approverKey,
                                                 approverNonce);
      },
      [&] {
        AccountInviteCrypto::computeSixDigitCode(requesterKey, requesterNonce, approverKey,
                                                 shortNonce);
      },
      [&] {
        AccountInviteCrypto::deriveInviteKey(requester, shortKey, requesterKey, requesterNonce,
                                             approverKey, approverNonce);
      },
      // A low-order peer key gives an all-zero shared secret.
      [&] {
        AccountInviteCrypto::deriveInviteKey(requester, zeroPoint, requesterKey, requesterNonce,
                                             zeroPoint, approverNonce);
      },
      [&] {
        AccountInviteCrypto::sealInvite(plaintext, approver, shortKey, requesterNonce,
                                        approverNonce, "r-1");
      },
      [&] { seal(std::nullopt, ""); },
      [&] { seal(ByteView(fixedOf11)); },
      [&] {
        AccountInviteCrypto::openInvite(seal(), requester, requesterNonce, shortKey, approverNonce,
                                        "r-1");
      },
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    EXPECT_EQ(thrownCryptoErrorCase(failures[i]), Case::invalidBase64KeyMaterial) << "case " << i;
  }
}

}  // namespace
}  // namespace quillane
