/*
 * Builds our side of the SSH algorithm negotiation and works out its result. A configured or
 * default set of lists is checked against the implemented algorithms, turned into a KEXINIT
 * message, and then compared with the server's message. The order of our lists is the order of
 * preference throughout, so whatever fills them also decides what is chosen. Negotiate looks
 * ciphers up by name without a null check, which relies on the lists having passed
 * ValidateAlgorithms first.
 */
#include "ssh/algorithms.h"

#include <algorithm>
#include <optional>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "ssh/cipher.h"
#include "ssh/kex.h"
#include "ssh/ossl.h"

namespace lumo::ssh {
namespace {

// Serves twice: as the default preference, best first, and as the set of names ValidateAlgorithms
// accepts.
const std::vector<std::string> kHostKeyOrder = {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512",
                                                "rsa-sha2-256"};

bool HasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  // Answering no costs speed at most: DefaultAlgorithms still offers GCM, only behind chacha.
  return false;
#endif
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Our order decides: ours {a, b} against theirs {b, a} gives a. The two pseudo-names are skipped
// because they announce an ability and can never be the chosen key exchange.
std::optional<std::string> FirstCommon(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  for (const auto& name : ours)
    if (name != kExtInfoClient && name != kStrictKexClient && Contains(theirs, name)) return name;
  return std::nullopt;
}

core::Error NoCommon(std::string_view what, const std::vector<std::string>& ours,
                     const std::vector<std::string>& theirs) {
  return core::Error("no common " + std::string(what) + " algorithm (ours: " + JoinNames(ours) +
                         "; server's: " + SanitizeText(JoinNames(theirs), 512) + ")",
                     kErrKex);
}

}  // namespace

AlgorithmLists DefaultAlgorithms() {
  AlgorithmLists lists;
  // The order of the table becomes our order of preference, so moving an entry there changes what
  // is negotiated.
  for (const auto& k : KexTable()) lists.kex.emplace_back(k.name);
  lists.hostKey = kHostKeyOrder;
  std::vector<std::string> gcm = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"};
  std::string chacha = "chacha20-poly1305@openssh.com";
  // GCM beats chacha only with AES and carry-less multiply instructions.
  if (HasAesInstructions()) {
    lists.cipher = gcm;
    lists.cipher.push_back(chacha);
  } else {
    lists.cipher = {chacha};
    lists.cipher.insert(lists.cipher.end(), gcm.begin(), gcm.end());
  }
  // The CTR ciphers come last on every machine. They have no tag of their own, so they are what
  // makes the MAC list below necessary.
  lists.cipher.insert(lists.cipher.end(), {"aes128-ctr", "aes256-ctr"});
  for (const auto& m : MacTable()) lists.mac.emplace_back(m.name);
  return lists;
}

core::Status ValidateAlgorithms(const AlgorithmLists& lists) {
  auto check = [](std::string_view what, const std::vector<std::string>& list, auto known) -> core::Status {
    if (list.empty()) return core::Fail("no " + std::string(what) + " algorithm configured");
    for (const auto& name : list)
      if (!known(name)) return core::Fail("unsupported " + std::string(what) + " algorithm \"" + name + "\"");
    return {};
  };
  if (auto st = check("key exchange", lists.kex, [](const std::string& n) { return FindKex(n) != nullptr; }); !st)
    return st;
  if (auto st = check("host key", lists.hostKey, [](const std::string& n) { return Contains(kHostKeyOrder, n); }); !st)
    return st;
  if (auto st = check("cipher", lists.cipher, [](const std::string& n) { return FindCipher(n) != nullptr; }); !st)
    return st;
  // An empty MAC list is accepted only when every cipher is AEAD; a list that is given is checked
  // even if no cipher needs it. The lookup cannot give null here, as the cipher check above has
  // already passed.
  bool needMac = std::any_of(lists.cipher.begin(), lists.cipher.end(),
                             [](const std::string& n) { return !FindCipher(n)->aead; });
  if (needMac || !lists.mac.empty())
    return check("MAC", lists.mac, [](const std::string& n) { return FindMac(n) != nullptr; });
  return {};
}

core::Result<KexInit> MakeClientKexInit(const AlgorithmLists& lists, bool firstExchange) {
  KexInit m;
  if (auto st = RandomBytes(m.cookie); !st) return std::unexpected(st.error());
  m.lists[kKexAlgorithms] = lists.kex;
  if (firstExchange) {
    m.lists[kKexAlgorithms].emplace_back(kExtInfoClient);
    m.lists[kKexAlgorithms].emplace_back(kStrictKexClient);
  }
  m.lists[kHostKeyAlgorithms] = lists.hostKey;
  // Both directions are offered the same lists, but Negotiate picks each on its own, so they can
  // end up with different ciphers if the server's lists differ.
  m.lists[kCipherC2S] = m.lists[kCipherS2C] = lists.cipher;
  m.lists[kMacC2S] = m.lists[kMacS2C] = lists.mac;
  m.lists[kCompressionC2S] = m.lists[kCompressionS2C] = {"none"};
  return m;
}

core::Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server) {
  Negotiated n;
  const auto& c = client.lists;
  const auto& s = server.lists;
  auto pick = [&](std::string& out, std::size_t index, std::string_view what) -> core::Status {
    auto common = FirstCommon(c[index], s[index]);
    if (!common) return std::unexpected(NoCommon(what, c[index], s[index]));
    out = *common;
    return {};
  };
  if (auto st = pick(n.kex, kKexAlgorithms, "key exchange"); !st) return std::unexpected(st.error());
  if (auto st = pick(n.hostKey, kHostKeyAlgorithms, "host key"); !st) return std::unexpected(st.error());
  if (auto st = pick(n.cipherC2S, kCipherC2S, "cipher"); !st) return std::unexpected(st.error());
  if (auto st = pick(n.cipherS2C, kCipherS2C, "cipher"); !st) return std::unexpected(st.error());
  // AEAD ciphers bring their own tag; the MAC lists are then ignored.
  if (!FindCipher(n.cipherC2S)->aead)
    if (auto st = pick(n.macC2S, kMacC2S, "MAC"); !st) return std::unexpected(st.error());
  if (!FindCipher(n.cipherS2C)->aead)
    if (auto st = pick(n.macS2C, kMacS2C, "MAC"); !st) return std::unexpected(st.error());
  // "none" is the only compression we propose, so a server that leaves it out in either direction
  // shares nothing with us.
  if (!Contains(s[kCompressionC2S], "none") || !Contains(s[kCompressionS2C], "none"))
    return core::Fail("server requires compression", kErrKex);
  // Our marker goes only into the first KEXINIT, so in a later exchange this is false even on a
  // strict connection.
  n.strict = Contains(c[kKexAlgorithms], kStrictKexClient) && Contains(s[kKexAlgorithms], kStrictKexServer);
  if (server.firstKexPacketFollows) {
    // A guess is right only if the server's first key exchange and first host key names are both
    // the chosen ones. If it lists {x, y} and we settled on y, its early packet belongs to x and
    // must be skipped.
    bool guessRight = !s[kKexAlgorithms].empty() && s[kKexAlgorithms][0] == n.kex &&
                      !s[kHostKeyAlgorithms].empty() && s[kHostKeyAlgorithms][0] == n.hostKey;
    n.ignoreGuessedPacket = !guessRight;
  }
  return n;
}

}  // namespace lumo::ssh
