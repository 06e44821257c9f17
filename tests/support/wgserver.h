// wireguard-go in a network namespace for the C++ tests.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "netns.h"
#include "wireguard/crypto.h"

namespace testutil {

inline std::string Base64(const wireguard::Key& k) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, k.data(), 32);
  return std::string(reinterpret_cast<char*>(out), n);
}

// wireguard-go in a namespace reached over a veth pair (10.96.0.1:51820 from
// here), tunnel address 10.0.0.1/24, our peer allowed as 10.0.0.2/32.
struct WgGoServer {
  testutil::NetNs ns;
  // Names of this instance's own: wireguard-go's control socket lives in a
  // directory all namespaces share.
  std::string id = [] {
    static int counter = 0;
    return std::to_string(getpid() % 100000) + "x" + std::to_string(counter++ % 100);  // 12 then 34 is not 123 then 4
  }();
  std::string va = "qswa" + id, vb = "qswb" + id, wg = "qswg" + id;
  wireguard::Key priv = wireguard::GeneratePrivateKey();
  wireguard::Key pub = wireguard::PublicKey(priv);
  bool ok = false;
  pid_t pid = 0;
  std::string clientPubB64;
  explicit WgGoServer(const wireguard::Key& clientPub) : clientPubB64(Base64(clientPub)) {
    if (testutil::Sh("ip link add " + va + " type veth peer name " + vb)) return;
    testutil::Sh("ip link set " + vb + " netns " + ns.name());
    testutil::Sh("ip addr add 10.96.0.2/24 dev " + va + " && ip link set " + va + " up");
    ns.Sh("ip addr add 10.96.0.1/24 dev " + vb + " && ip link set " + vb + " up");
    Start();
  }
  // (Re)starts wireguard-go with the same keys: a new process, no sessions.
  void Start() {
    ok = false;
    const std::string keyFile = "/tmp/" + ns.name() + ".key";
    std::ofstream(keyFile) << Base64(priv) << "\n";
    pid = ns.Start({"wireguard-go", "-f", wg});
    ok = WaitForWireGuardGo(wg, pid) &&
         ns.Sh("wg set " + wg + " private-key " + keyFile + " listen-port 51820 peer " + clientPubB64 +
               " allowed-ips 10.0.0.2/32") == 0;
    std::remove(keyFile.c_str());
    ok = ok && ns.Sh("ip addr add 10.0.0.1/24 dev " + wg + " && ip link set " + wg + " up") == 0;
  }
  void Stop() {
    ns.Stop(pid);
    for (int i = 0; i < 100 && ns.Sh("ip link show " + wg + " >/dev/null 2>&1") == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the interface goes with the process
    std::remove(("/var/run/wireguard/" + wg + ".sock").c_str());  // left behind by a killed process
  }
  ~WgGoServer() {
    Stop();
    testutil::Sh("ip link del " + va + " 2>/dev/null");
  }
};

}  // namespace testutil
