// Algorithm negotiation, our KEXINIT, the wire form of the requests the tunnel relies on, and the
// identification line.
#include <gtest/gtest.h>

#include "ssh/algorithms.h"
#include "ssh/messages.h"
#include "ssh/test_util.h"
#include "ssh/version.h"

namespace lumo::ssh {
namespace {

using testing::ToBytes;
using testing::ToHex;

// Builds the KEXINIT a server would send. The cipher list and the MAC list each fill both
// directions, so a test that checks one direction covers the same offer in the other.
KexInit Server(std::vector<std::string> kex, std::vector<std::string> hostKey, std::vector<std::string> cipher,
               std::vector<std::string> mac = {"hmac-sha2-256"}) {
  KexInit m;
  m.lists[kKexAlgorithms] = std::move(kex);
  m.lists[kHostKeyAlgorithms] = std::move(hostKey);
  m.lists[kCipherC2S] = m.lists[kCipherS2C] = std::move(cipher);
  m.lists[kMacC2S] = m.lists[kMacS2C] = std::move(mac);
  m.lists[kCompressionC2S] = m.lists[kCompressionS2C] = {"none", "zlib@openssh.com"};
  return m;
}

// The flag true asks for the first KEXINIT of a connection, the one that may carry the strict and
// ext-info markers; a rekey passes false.
KexInit Client() {
  auto init = MakeClientKexInit(DefaultAlgorithms(), true);
  EXPECT_TRUE(init.has_value());
  return *init;
}

// The server lists group14, rsa-sha2-256 and aes256-ctr first, yet none of them wins: the client's
// order decides and the server's only limits the choice. Strict stays off because this server
// sends no strict marker.
TEST(Negotiate, TakesTheClientsFirstChoiceTheServerKnows) {
  auto n = Negotiate(Client(), Server({"diffie-hellman-group14-sha256", "curve25519-sha256@libssh.org", "ext-info-s"},
                                      {"rsa-sha2-256", "ssh-ed25519"}, {"aes256-ctr", "aes128-ctr"}));
  ASSERT_OK(n);
  EXPECT_EQ(n->kex, "curve25519-sha256@libssh.org");
  EXPECT_EQ(n->hostKey, "ssh-ed25519");
  EXPECT_EQ(n->cipherC2S, "aes128-ctr");
  EXPECT_EQ(n->macC2S, "hmac-sha2-256");
  EXPECT_FALSE(n->strict);
}

// The only MAC on offer, hmac-md5, is one the client does not share. An AEAD cipher authenticates
// by itself, so negotiation succeeds and leaves the MAC name empty.
TEST(Negotiate, AeadCiphersNeedNoCommonMac) {
  auto n = Negotiate(Client(), Server({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes256-gcm@openssh.com"}, {"hmac-md5"}));
  ASSERT_OK(n);
  EXPECT_EQ(n->cipherS2C, "aes256-gcm@openssh.com");
  EXPECT_EQ(n->macS2C, "");
}

TEST(Negotiate, StrictModeNeedsBothSidesAndOnlyTheFirstKexinitOffersIt) {
  auto n = Negotiate(Client(), Server({"curve25519-sha256", std::string(kStrictKexServer)}, {"ssh-ed25519"},
                                      {"aes128-gcm@openssh.com"}));
  ASSERT_OK(n);
  EXPECT_TRUE(n->strict);
  auto rekey = MakeClientKexInit(DefaultAlgorithms(), false);
  ASSERT_OK(rekey);
  // A rekey must not offer the markers again, so both are looked for by name in the new list.
  const auto& kex = rekey->lists[kKexAlgorithms];
  EXPECT_EQ(std::count(kex.begin(), kex.end(), std::string(kStrictKexClient)), 0);
  EXPECT_EQ(std::count(kex.begin(), kex.end(), std::string(kExtInfoClient)), 0);
}

// These are markers a client sends. If a server echoes them, they can match the client's own list,
// so a plain search for a common name could pick one as the key exchange method.
TEST(Negotiate, PseudoAlgorithmsAreNeverChosen) {
  auto n = Negotiate(Client(), Server({"ext-info-c", "kex-strict-c-v00@openssh.com"}, {"ssh-ed25519"}, {"aes128-ctr"}));
  EXPECT_FAILS_WITH(n, kErrKex);
}

// Each server agrees with the client on the categories before the one that fails, so the error
// must name that one. The MAC case needs aes128-ctr, since an AEAD cipher would never reach the
// MAC check.
TEST(Negotiate, NoCommonAlgorithmNamesTheCategory) {
  struct Case {
    KexInit server;
    const char* text;
  } cases[] = {
      {Server({"diffie-hellman-group1-sha1"}, {"ssh-ed25519"}, {"aes128-ctr"}), "no common key exchange algorithm"},
      {Server({"curve25519-sha256"}, {"ssh-rsa", "ssh-dss"}, {"aes128-ctr"}), "no common host key algorithm"},
      {Server({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-cbc", "3des-cbc"}), "no common cipher algorithm"},
      {Server({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha1"}), "no common MAC algorithm"},
  };
  for (const auto& c : cases) {
    auto n = Negotiate(Client(), c.server);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Text().starts_with(c.text)) << n.error().Text();
    EXPECT_TRUE(n.error().Is(kErrKex));
  }
}

TEST(Negotiate, AWrongGuessOfTheServerIsDropped) {
  // The server's guess is the first method it lists, ecdh-sha2-nistp256, but curve25519-sha256 is
  // agreed. The packet it sent ahead belongs to the wrong method and must be skipped.
  KexInit s = Server({"ecdh-sha2-nistp256", "curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr"});
  s.firstKexPacketFollows = true;
  auto n = Negotiate(Client(), s);
  ASSERT_OK(n);
  EXPECT_EQ(n->kex, "curve25519-sha256");
  EXPECT_TRUE(n->ignoreGuessedPacket);
  // With the agreed method listed first the guess is right, so the packet that follows is a real
  // part of the exchange and dropping it would lose it.
  s.lists[kKexAlgorithms] = {"curve25519-sha256"};
  n = Negotiate(Client(), s);
  ASSERT_OK(n);
  EXPECT_FALSE(n->ignoreGuessedPacket);
}

TEST(ValidateAlgorithms, RejectsUnknownNamesAndEmptyLists) {
  AlgorithmLists lists = DefaultAlgorithms();
  EXPECT_OK(ValidateAlgorithms(lists));
  lists.cipher = {"aes128-cbc"};
  EXPECT_FALSE(ValidateAlgorithms(lists).has_value());
  // Starting again from the defaults leaves a single fault in each case, so a rejection can't come
  // from the previous one.
  lists = DefaultAlgorithms();
  lists.kex.clear();
  EXPECT_FALSE(ValidateAlgorithms(lists).has_value());
  lists = DefaultAlgorithms();
  lists.cipher = {"aes128-gcm@openssh.com"};
  lists.mac.clear();  // fine: no cipher needs a MAC
  EXPECT_OK(ValidateAlgorithms(lists));
}

TEST(Messages, KexinitRoundTripsAndRejectsTrailingBytes) {
  KexInit c = Client();
  Bytes wire = EncodeKexInit(c);
  auto back = ParseKexInit(wire);
  ASSERT_OK(back);
  EXPECT_EQ(back->lists, c.lists);
  EXPECT_EQ(back->cookie, c.cookie);
  // One byte past the last field must fail the whole message, even though each field before it
  // still parses.
  wire.push_back(0);
  EXPECT_FAILS_WITH(ParseKexInit(wire), kErrProtocol);
}

TEST(Messages, RequestsHaveTheirExactWireForm) {
  // tcpip-forward for 127.0.0.1:0 with want_reply: 36 bytes.
  Bytes forward = EncodeGlobalRequest("tcpip-forward", true, EncodeForwardTail("127.0.0.1", 0));
  // 1 type byte, 4 + 13 for the name, 1 for want_reply, 4 + 9 for the address and 4 for the port
  // make 36.
  EXPECT_EQ(forward.size(), 36u);
  EXPECT_EQ(ToHex(forward), "50" "0000000d" + ToHex(ToBytes("tcpip-forward")) + "01" "00000009" +
                                ToHex(ToBytes("127.0.0.1")) + "00000000");
  // server-info: the JSON follows want_reply with no length prefix: 35 bytes.
  Bytes info = EncodeGlobalRequest("server-info", true, ToBytes(R"({"protocol":"tcp"})"));
  // 1 + 4 + 11 + 1 + 18 = 35; a length prefix before the JSON would make it 39.
  EXPECT_EQ(info.size(), 35u);
  EXPECT_EQ(ToHex(info), "50" "0000000b" + ToHex(ToBytes("server-info")) + "01" + ToHex(ToBytes(R"({"protocol":"tcp"})")));
}

TEST(Messages, ParsersRejectTruncationAtEveryLength) {
  Bytes open;
  // After the type come the sender's channel number, its window (2 MiB) and its largest packet.
  // The type's own data would follow; it is parsed separately, so here it is left empty.
  WireWriter(open).Byte(kMsgChannelOpen).String("forwarded-tcpip").U32(7).U32(1 << 21).U32(32768);
  Bytes typeData;
  WireWriter(typeData).String("127.0.0.1").U32(4000).String("10.0.0.1").U32(5555);
  auto whole = ParseChannelOpen(open);
  ASSERT_OK(whole);
  auto fwd = ParseForwardedTcpip(typeData);
  ASSERT_OK(fwd);
  EXPECT_EQ(fwd->originatorAddress, "10.0.0.1");
  EXPECT_EQ(fwd->connectedPort, 4000u);
  // Both loops start at the empty input and stop one byte short of the whole message, which has
  // just been shown to parse.
  for (std::size_t n = 0; n < open.size(); ++n)
    EXPECT_FALSE(ParseChannelOpen(ByteView(open).first(n)).has_value()) << n;
  for (std::size_t n = 0; n < typeData.size(); ++n)
    EXPECT_FALSE(ParseForwardedTcpip(ByteView(typeData).first(n)).has_value()) << n;
}

TEST(VersionLineReader, SkipsBannerLinesAndKeepsWhatFollows) {
  // Banner lines may end in CRLF or a bare LF. The packet bytes start with NUL, so their length is
  // given explicitly; otherwise the string would end before them.
  std::string input = std::string("hello there\r\nanother line\nSSH-2.0-OpenSSH_9.2p1 Debian\r\n") +
                      std::string("\0\0\0\x0c", 4);
  VersionLineReader r;
  std::size_t used = 0;
  auto id = r.Feed(ToBytes(input), used);
  ASSERT_OK(id);
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ(**id, "SSH-2.0-OpenSSH_9.2p1 Debian");
  EXPECT_EQ(input.size() - used, 4u);  // the packet bytes stay for the decoder
}

// Fed a byte at a time, the reader has to keep the partial line between calls and report no
// identification until the newline. Version 1.99 is accepted because it announces a server that
// also speaks 2.0.
TEST(VersionLineReader, AcceptsPiecesAndRejectsBadLines) {
  VersionLineReader pieces;
  std::string input = "SSH-1.99-old\n";
  std::optional<std::string> id;
  for (char c : input) {
    std::size_t used = 0;
    auto r = pieces.Feed(ToBytes(std::string(1, c)), used);
    ASSERT_OK(r);
    if (*r) id = **r;
  }
  EXPECT_EQ(id, "SSH-1.99-old");

  // The length 13 keeps the embedded NUL in the string. The last input has no newline at all, so
  // the reader must give up on length alone instead of waiting for a line end.
  struct Case {
    std::string input;
    const char* text;
  } cases[] = {
      {"SSH-1.5-ancient\r\n", "unsupported protocol version"},
      {std::string("SSH-2.0-a\0b\r\n", 13), "NUL in the server's identification"},
      {"SSH-2.0-" + std::string(300, 'x') + "\r\n", "server's identification too long"},
      {std::string(9000, 'x'), "server's banner line too long"},
  };
  for (const auto& c : cases) {
    VersionLineReader r;
    std::size_t used = 0;
    auto result = r.Feed(ToBytes(c.input), used);
    ASSERT_FALSE(result.has_value()) << c.input.substr(0, 20);
    EXPECT_TRUE(result.error().Text().starts_with(c.text)) << result.error().Text();
  }
  // Each line is short, 5500 bytes in total, so no line length limit applies; the reader must also
  // bound how much banner it skips.
  std::string many;
  for (int i = 0; i < 1100; ++i) many += "line\n";
  VersionLineReader r;
  std::size_t used = 0;
  EXPECT_FALSE(r.Feed(ToBytes(many), used).has_value());
}

TEST(ClientIdentification, IsAValidVersionLine) {
  std::string id = ClientIdentification();
  EXPECT_TRUE(id.starts_with("SSH-2.0-lumo_"));
  EXPECT_EQ(id.find(' '), std::string::npos);
  // The search starts at 8, just past "SSH-2.0-": a further hyphen is not allowed in the software
  // version, and a space would begin a comment field.
  EXPECT_EQ(id.find('-', 8), std::string::npos);
  // The limit of 255 counts the CR LF that ends the line, hence the 2 added.
  EXPECT_LE(id.size() + 2, 255u);
}

}  // namespace
}  // namespace lumo::ssh
