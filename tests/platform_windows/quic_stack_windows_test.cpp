// The QUIC stack as the Windows build links it (ngtcp2 and its GnuTLS helper over GnuTLS,
// nettle and gmp, all static): a TLS 1.3 handshake between two GnuTLS sessions over memory,
// and a QUIC handshake between an ngtcp2 client and server handing each other their packets,
// both against the test CA made by OpenSSL.
#include <gtest/gtest.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the same three certificate cases through two transports, plain TLS over byte queues and
// QUIC through ngtcp2, with no socket in either. Each test builds credentials and sessions, moves
// bytes between the two ends in turns on one thread, and then looks at the client's result and
// verification status. A refused case ends there; an accepted one goes on to send data both ways.
// Lifetimes carry the design: sessions point to credentials and host names, and the transports and
// connections point to the structs that hold them, so owners are declared first and those structs
// must not move.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view kAlpn = "ostrell-test";

// A file that cannot be opened reads as an empty string, which then shows up as a failed import of
// the certificate or key.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Borrows the string's bytes, so the string must outlive the datum. The cast is needed because
// gnutls_datum_t has a non-const pointer even for input.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// Sessions keep a pointer to their credential rather than a copy, so a credential has to be freed
// after the sessions that use it.
struct CredDeleter {
  void operator()(gnutls_certificate_credentials_t c) const {
    gnutls_certificate_free_credentials(c);
  }
};
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredDeleter>;

struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// A server credential from a certificate and key of the test CA's folder ("server" or the
// self-signed "rogue").
Credentials serverCredentials(const std::string& name) {
  gnutls_certificate_credentials_t c = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&c), 0);
  // Takes ownership right after the allocation, so the credential is freed on each way out.
  Credentials cred(c);
  const auto cert = readFile(testsupport::certsDir() / (name + ".pem"));
  const auto key = readFile(testsupport::certsDir() / (name + ".key"));
  const auto certD = datum(cert);
  const auto keyD = datum(key);
  const int rc = gnutls_certificate_set_x509_key_mem(c, &certD, &keyD, GNUTLS_X509_FMT_PEM);
  EXPECT_EQ(rc, 0) << name << ": " << gnutls_strerror(rc);
  return cred;
}

// A client credential that trusts the test CA alone.
Credentials clientCredentials() {
  gnutls_certificate_credentials_t c = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&c), 0);
  Credentials cred(c);
  const auto ca = readFile(testsupport::certsDir() / "ca.pem");
  const auto caD = datum(ca);
  // Unlike the key import, which returns 0 on success, this returns the number of certificates it
  // took: exactly one CA.
  EXPECT_EQ(gnutls_certificate_set_x509_trust_mem(c, &caD, GNUTLS_X509_FMT_PEM), 1);
  return cred;
}

// A client session that checks the server's certificate against host during the handshake.
// GnuTLS keeps the pointer to host, not a copy.
Session clientSession(gnutls_certificate_credentials_t cred, const char* host) {
  gnutls_session_t s = nullptr;
  EXPECT_EQ(gnutls_init(&s, GNUTLS_CLIENT), 0);
  Session session(s);
  // TLS 1.3 is the one version left enabled, which QUIC requires. Without the compatibility mode
  // no middlebox-style ChangeCipherSpec records are sent, and QUIC has no place for those.
  EXPECT_EQ(gnutls_priority_set_direct(s, kPriority, nullptr), 0);
  EXPECT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), 0);
  // Sends the name to the server; the check against the certificate is set up separately by the
  // next call.
  EXPECT_EQ(gnutls_server_name_set(s, GNUTLS_NAME_DNS, host, std::strlen(host)), 0);
  // Makes the check part of the handshake, so a bad certificate fails gnutls_handshake itself
  // instead of needing a call afterwards.
  gnutls_session_set_verify_cert(s, host, 0);
  return session;
}

// The flags are added to GNUTLS_SERVER: the memory test passes 0, and the QUIC server turns off
// automatic session tickets.
Session serverSession(unsigned flags, gnutls_certificate_credentials_t cred) {
  gnutls_session_t s = nullptr;
  EXPECT_EQ(gnutls_init(&s, GNUTLS_SERVER | flags), 0);
  Session session(s);
  EXPECT_EQ(gnutls_priority_set_direct(s, kPriority, nullptr), 0);
  EXPECT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), 0);
  return session;
}

void setAlpn(gnutls_session_t s) {
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                       static_cast<unsigned>(kAlpn.size())};
  // Mandatory means the handshake fails when the two sides share no protocol, rather than going on
  // without one.
  EXPECT_EQ(gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY), 0);
}

struct Case {
  const char* why;
  const char* serverCert;
  const char* host;
  bool ok;
  // A mask and not the full status, since GnuTLS sets a general "invalid" bit beside the specific
  // reason.
  unsigned wantStatus;  // bits that must be set when the client refuses
};

const std::vector<Case>& handshakeCases() {
  static const std::vector<Case> cases{
      {"the test CA's server under its own name", "server", "node.test", true, 0},
      {"a certificate no trusted CA signed", "rogue", "node.test", false,
       GNUTLS_CERT_SIGNER_NOT_FOUND},
      {"the test CA's server under a name it does not carry", "server", "other.test", false,
       GNUTLS_CERT_UNEXPECTED_OWNER},
  };
  return cases;
}

// --- TLS 1.3 over memory -------------------------------------------------------------------

// One side of two byte queues, as GnuTLS's transport: nothing queued reads as EAGAIN.
struct MemoryEnd {
  // memoryPull needs the session to report its error on; the two queues are crossed, so one end's
  // out is the other end's in.
  gnutls_session_t session = nullptr;
  std::deque<unsigned char>* in = nullptr;
  std::deque<unsigned char>* out = nullptr;
};

// Takes all the bytes at once, so a send is not cut short and does not have to be repeated.
ssize_t memoryPush(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* end = static_cast<MemoryEnd*>(p);
  const auto* bytes = static_cast<const unsigned char*>(data);
  end->out->insert(end->out->end(), bytes, bytes + n);
  return static_cast<ssize_t>(n);
}

ssize_t memoryPull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* end = static_cast<MemoryEnd*>(p);
  if (end->in->empty()) {
    // The error is set through GnuTLS because it reads the session's transport errno after a
    // failed pull. Together with -1 it becomes GNUTLS_E_AGAIN; returning 0 would mean that the
    // peer had closed.
    gnutls_transport_set_errno(end->session, EAGAIN);
    return -1;
  }
  // May return fewer bytes than asked for: with 3 queued and 5 wanted it gives 3, and GnuTLS asks
  // for the rest later.
  n = std::min(n, end->in->size());
  std::copy_n(end->in->begin(), n, static_cast<unsigned char*>(data));
  end->in->erase(end->in->begin(), end->in->begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

void attach(MemoryEnd& end) {
  // The session keeps the address of end, so the struct must stay in place for as long as the
  // session sends or receives.
  gnutls_transport_set_ptr(end.session, &end);
  gnutls_transport_set_push_function(end.session, memoryPush);
  gnutls_transport_set_pull_function(end.session, memoryPull);
}

// Runs both handshakes in turns until each has finished or one has failed: the client's and
// the server's last results. The ends stay attached for the records that follow.
std::pair<int, int> handshakeOverMemory(MemoryEnd& client, MemoryEnd& server) {
  attach(client);
  attach(server);
  int crc = GNUTLS_E_AGAIN, src = GNUTLS_E_AGAIN;
  // The client goes first because it speaks first. Usually two turns do: in the first the client
  // sends its hello and the server answers, and in the second the client checks the certificate
  // and finishes, then the server does. The limit of 20 stops a handshake that makes no progress.
  for (int turn = 0; turn < 20 && (crc != 0 || src != 0); ++turn) {
    if (crc != 0) crc = gnutls_handshake(client.session);
    // Leaves before the server gets another turn, so when the client refuses, src still holds the
    // server's last result, normally GNUTLS_E_AGAIN.
    if (gnutls_error_is_fatal(crc)) break;
    if (src != 0) src = gnutls_handshake(server.session);
    if (gnutls_error_is_fatal(src)) break;
  }
  return {crc, src};
}

TEST(GnuTLS, Tls13HandshakeOverMemoryChecksTheServerCertificate) {
  ASSERT_EQ(gnutls_global_init(), 0);
  // Returns null when the linked library is older than the version named.
  ASSERT_NE(gnutls_check_version("3.7.0"), nullptr);
  const auto clientCred = clientCredentials();
  for (const auto& c : handshakeCases()) {
    SCOPED_TRACE(c.why);
    // Declared before the sessions, so it is destroyed after them.
    const auto serverCred = serverCredentials(c.serverCert);
    auto client = clientSession(clientCred.get(), c.host);
    auto server = serverSession(0, serverCred.get());
    std::deque<unsigned char> toServer, toClient;
    // The order is session, in, out: the client reads toClient and writes toServer, and the server
    // does the reverse.
    MemoryEnd ce{client.get(), &toClient, &toServer}, se{server.get(), &toServer, &toClient};
    const auto [crc, src] = handshakeOverMemory(ce, se);
    // Read before the branch because the status is also set when the handshake was refused, and
    // says why.
    const unsigned status = gnutls_session_get_verify_cert_status(client.get());
    if (!c.ok) {
      EXPECT_EQ(crc, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) << gnutls_strerror(crc);
      EXPECT_EQ(status & c.wantStatus, c.wantStatus) << "status " << status;
      continue;
    }
    ASSERT_EQ(crc, 0) << gnutls_strerror(crc);
    ASSERT_EQ(src, 0) << gnutls_strerror(src);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(gnutls_protocol_get_version(client.get()), GNUTLS_TLS1_3);
    // gnutls_free is data the header declares as a DLL's; the static link resolves it too.
    char* desc = gnutls_session_get_desc(client.get());
    ASSERT_NE(desc, nullptr);
    EXPECT_NE(std::string_view(desc).find("(TLS1.3)"), std::string_view::npos) << desc;
    gnutls_free(desc);
    // Application data both ways through the negotiated keys.
    const std::string ask = "ping over TLS 1.3", answer = "pong over TLS 1.3";
    ASSERT_EQ(gnutls_record_send(client.get(), ask.data(), ask.size()),
              static_cast<ssize_t>(ask.size()));
    std::array<char, 64> buf{};
    ssize_t n = gnutls_record_recv(server.get(), buf.data(), buf.size());
    ASSERT_GT(n, 0) << gnutls_strerror(static_cast<int>(n));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), ask);
    ASSERT_EQ(gnutls_record_send(server.get(), answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    // The server's session tickets come first; the client reads past them.
    n = GNUTLS_E_AGAIN;
    // Handling a ticket can make the call return GNUTLS_E_AGAIN without any data, so it is
    // repeated; eight tries keep a lost answer from looping forever.
    for (int i = 0; i < 8 && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED); ++i)
      n = gnutls_record_recv(client.get(), buf.data(), buf.size());
    ASSERT_GT(n, 0) << gnutls_strerror(static_cast<int>(n));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), answer);
  }
  gnutls_global_deinit();
}

// GnuTLS is built without a system-wide priority file. Its default, /etc/gnutls/config, is
// \etc\gnutls\config on the current drive under Windows (the system drive for a service), in
// a folder any user may create; a file there would steer the service's TLS settings.
TEST(GnuTLS, ReadsNoSystemWidePriorityFile) {
  ASSERT_NE(gnutls_get_system_config_file(), nullptr);
  EXPECT_STREQ(gnutls_get_system_config_file(), "");
}

// --- QUIC through ngtcp2 --------------------------------------------------------------------

ngtcp2_tstamp now() {
  // ngtcp2 counts time in nanoseconds and expects it not to run backwards, hence the steady clock.
  // Both connections use it for their start time and for each packet.
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void randomBytes(std::uint8_t* dest, size_t n) {
  // ASSERT needs a function that returns void. It leaves this helper alone; the caller goes on
  // with the bytes as they were.
  ASSERT_EQ(gnutls_rnd(GNUTLS_RND_RANDOM, dest, n), 0);
}

ngtcp2_cid randomCid() {
  ngtcp2_cid cid{};
  // A client's first packet must carry a destination ID of at least this length, 8 bytes. The same
  // length is used for the source IDs.
  cid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  randomBytes(cid.data, cid.datalen);
  return cid;
}

// No socket is bound to these addresses; they serve as the path that ngtcp2 wants with each
// packet.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One QUIC endpoint: its connection, its TLS session and what it has received.
struct QuicEnd {
  // Prepares the reference by which the GnuTLS helper gets from a TLS session to its connection.
  // The lambda reads conn when it is called, so the reference can be set up while conn is still
  // null.
  explicit QuicEnd(std::uint16_t localPort, std::uint16_t remotePort)
      : local(loopback(localPort)), remote(loopback(remotePort)) {
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<QuicEnd*>(r->user_data)->conn;
    };
    ref.user_data = this;
  }
  ~QuicEnd() {
    // The destructor's body runs before the members are destroyed, so the connection goes before
    // the TLS session it points to.
    if (conn != nullptr) ngtcp2_conn_del(conn);
  }
  // Copies are ruled out because ref.user_data and the connection's user pointer hold this
  // object's address.
  QuicEnd(const QuicEnd&) = delete;
  QuicEnd& operator=(const QuicEnd&) = delete;

  // The path points into this object's own addresses and is valid as long as the object is.
  ngtcp2_path path() {
    return {{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
            {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
            nullptr};
  }

  sockaddr_in local, remote;
  ngtcp2_crypto_conn_ref ref{};
  Session tls;
  ngtcp2_conn* conn = nullptr;
  bool handshakeDone = false;
  // One string for each datagram received, in the order of arrival.
  std::vector<std::string> datagrams;
};

// Most of the table is the ready-made ngtcp2_crypto functions, which do the packet protection with
// GnuTLS. The two roles differ in how they start: the client makes the first Initial packet and
// may be told to retry, while the server takes the client's Initial.
ngtcp2_callbacks callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { randomBytes(dest, n); };
  // Supplies the extra connection IDs a peer may switch to, each with its stateless reset token.
  // ngtcp2 chooses the length. An error returned here makes the call that needed the ID fail.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                size_t len, void*) {
    cid->datalen = len;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    // user is the QuicEnd given as the last argument when the connection was created.
    static_cast<QuicEnd*>(user)->handshakeDone = true;
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, size_t n,
                        void* user) {
    // Copies the bytes, since ngtcp2 lends the pointer just for the duration of the callback.
    static_cast<QuicEnd*>(user)->datagrams.emplace_back(reinterpret_cast<const char*>(data), n);
    return 0;
  };
  return cb;
}

ngtcp2_transport_params transportParams() {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 18;
  p.initial_max_stream_data_bidi_remote = 1 << 18;
  p.initial_max_streams_bidi = 4;
  // Datagrams are off by default, with a limit of 0; a value above that tells the peer it may send
  // them.
  p.max_datagram_frame_size = 1200;
  return p;
}

// Needs end.conn to exist already, because the last step hangs the session on it. The session
// moves into end, and the connection gets a bare pointer to it.
void setUpTls(QuicEnd& end, Session tls, bool client) {
  end.tls = std::move(tls);
  // Installs the hooks through which GnuTLS hands handshake data and traffic secrets to QUIC
  // instead of writing TLS records.
  const int rc = client ? ngtcp2_crypto_gnutls_configure_client_session(end.tls.get())
                        : ngtcp2_crypto_gnutls_configure_server_session(end.tls.get());
  ASSERT_EQ(rc, 0);
  // The helper's hooks expect a connection reference in this slot and find the connection through
  // it, so the pointer must not be used for anything else.
  gnutls_session_set_ptr(end.tls.get(), &end.ref);
  setAlpn(end.tls.get());
  ngtcp2_conn_set_tls_native_handle(end.conn, end.tls.get());
}

// Writes every packet from's connection has to send and hands them to deliver; an error
// code of ngtcp2's when the connection cannot write.
template <class Deliver>
int flush(QuicEnd& from, Deliver deliver) {
  std::array<std::uint8_t, 1500> buf;
  // Each packet is delivered before the next is written, so the same buffer serves for all of
  // them. The bound of 64 ends the loop even if the connection always had more to send.
  for (int i = 0; i < 64; ++i) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(from.conn, &ps.path, &pi, buf.data(), buf.size(), now());
    if (n < 0) return static_cast<int>(n);
    // Zero means there is nothing to send now, the normal end of a flight.
    if (n == 0) return 0;
    // An error from the receiver stops the flight and is passed on, so the result may come from
    // either end.
    if (const int rc = deliver(buf.data(), static_cast<size_t>(n)); rc != 0) return rc;
  }
  return 0;
}

int readInto(QuicEnd& to, const std::uint8_t* pkt, size_t n) {
  // The path as the receiver sees it, with its own address as local. The sender's ps.path is not
  // used, which works because the two ends are built with their ports swapped.
  const auto path = to.path();
  ngtcp2_pkt_info pi{};
  return ngtcp2_conn_read_pkt(to.conn, &path, &pi, pkt, n, now());
}

// A client and a server whose handshake ran packet by packet in this process.
struct QuicPair {
  QuicEnd client{50001, 4433};
  QuicEnd server{4433, 50001};
  // Later errors often just follow from the first, so that is the one kept for the test's
  // messages.
  int clientReadRc = 0;  // the first error the client's connection reported on a packet
  int serverReadRc = 0;
};

// The server's connection is made from the client's first packet, as a listener would.
int serverAccept(QuicPair& q, gnutls_certificate_credentials_t cred, const std::uint8_t* pkt,
                 size_t n) {
  ngtcp2_pkt_hd hd;
  // Checks that the packet can open a new connection and reads its header; the contents are not
  // processed here.
  if (const int rc = ngtcp2_accept(&hd, pkt, n); rc != 0) return rc;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  auto params = transportParams();
  params.original_dcid = hd.dcid;
  const auto scid = randomCid();
  const auto cb = callbacks(false);
  const auto path = q.server.path();
  // The client's source ID becomes the ID the server sends to, and the server adds a random one of
  // its own. The QuicEnd goes in as the user pointer that the callbacks receive.
  if (const int rc = ngtcp2_conn_server_new(&q.server.conn, &hd.scid, &scid, &path, hd.version,
                                            &cb, &settings, &params, nullptr, &q.server);
      rc != 0)
    return rc;
  // Comes after the connection exists, as setUpTls requires.
  setUpTls(q.server, serverSession(GNUTLS_NO_AUTO_SEND_TICKET, cred), false);
  return 0;
}

void runQuicHandshake(QuicPair& q, const Case& c, gnutls_certificate_credentials_t clientCred,
                      gnutls_certificate_credentials_t serverCred) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  const auto params = transportParams();
  const auto dcid = randomCid(), scid = randomCid();
  const auto cb = callbacks(true);
  const auto path = q.client.path();
  // The connection is made before its TLS session, and no packet is written until both are joined.
  ASSERT_EQ(ngtcp2_conn_client_new(&q.client.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                   &settings, &params, nullptr, &q.client),
            0);
  setUpTls(q.client, clientSession(clientCred, c.host), true);

  auto toServer = [&](const std::uint8_t* pkt, size_t n) {
    if (q.server.conn == nullptr) {
      // The packet that created the connection is still unread, so it falls through to readInto
      // below like later ones.
      if (const int rc = serverAccept(q, serverCred, pkt, n); rc != 0) return rc;
    }
    const int rc = readInto(q.server, pkt, n);
    if (rc != 0 && q.serverReadRc == 0) q.serverReadRc = rc;
    return rc;
  };
  auto toClient = [&](const std::uint8_t* pkt, size_t n) {
    const int rc = readInto(q.client, pkt, n);
    if (rc != 0 && q.clientReadRc == 0) q.clientReadRc = rc;
    return rc;
  };
  // Usually the first round carries the client's hello and the server's flight, and the second the
  // client's finish. There are no loss timers, as a packet handed over in memory cannot get lost.
  for (int round = 0; round < 10; ++round) {
    if (flush(q.client, toServer) != 0 || q.server.conn == nullptr) return;
    // A refused certificate ends here: the client's read fails, toClient records the error, and
    // flush passes it on.
    if (flush(q.server, toClient) != 0) return;
    // Asks both our callback's flag and ngtcp2's own state, at both ends, before the handshake
    // counts as done.
    if (q.client.handshakeDone && q.server.handshakeDone &&
        ngtcp2_conn_get_handshake_completed(q.client.conn) != 0 &&
        ngtcp2_conn_get_handshake_completed(q.server.conn) != 0)
      return;
  }
}

// Sends one datagram from one end and hands the packets to the other. The first packets may
// carry what the connection had pending (acknowledgements, the end of the handshake) and
// leave the datagram for a later one.
void sendDatagram(QuicEnd& from, QuicEnd& to, const std::string& payload) {
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(const_cast<char*>(payload.data())), payload.size()};
  // ngtcp2 sets this when the datagram went into the packet just written. While it stays 0, the
  // packet held other frames and the same payload is offered again.
  int accepted = 0;
  for (int i = 0; i < 8 && accepted == 0; ++i) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_datagram(from.conn, &ps.path, &pi, buf.data(), buf.size(),
                                               &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 1, &v,
                                               1, now());
    // Zero would mean the connection may not send now, and the loop has nothing that could change
    // that, so it counts as a failure too.
    ASSERT_GT(n, 0) << ngtcp2_strerror(static_cast<int>(n));
    ASSERT_EQ(readInto(to, buf.data(), static_cast<size_t>(n)), 0);
  }
  ASSERT_EQ(accepted, 1) << "the connection never took the datagram";
}

TEST(Ngtcp2, QuicHandshakeOverGnuTLSAndDatagramsBothWays) {
  ASSERT_EQ(gnutls_global_init(), 0);
  const ngtcp2_info* info = ngtcp2_version(0);
  ASSERT_NE(info, nullptr);
  // Compares the version of the linked library with that of the headers this test was compiled
  // with.
  EXPECT_STREQ(info->version_str, NGTCP2_VERSION);
  const auto clientCred = clientCredentials();
  for (const auto& c : handshakeCases()) {
    SCOPED_TRACE(c.why);
    const auto serverCred = serverCredentials(c.serverCert);
    // Declared after the credentials, so its TLS sessions are gone before they are freed.
    QuicPair q;
    runQuicHandshake(q, c, clientCred.get(), serverCred.get());
    // Holds for the refused cases too: the server's connection comes from the client's first
    // packet, before any certificate is seen.
    ASSERT_NE(q.server.conn, nullptr) << "the client's first packet did not reach a server";
    const unsigned status = gnutls_session_get_verify_cert_status(q.client.tls.get());
    if (!c.ok) {
      EXPECT_FALSE(q.client.handshakeDone);
      // The server cannot finish either, because the client stops before sending its own last
      // handshake message.
      EXPECT_FALSE(q.server.handshakeDone);
      EXPECT_NE(q.clientReadRc, 0) << "the client accepted the handshake";
      EXPECT_EQ(status & c.wantStatus, c.wantStatus) << "status " << status;
      continue;
    }
    ASSERT_TRUE(q.client.handshakeDone) << ngtcp2_strerror(q.clientReadRc);
    ASSERT_TRUE(q.server.handshakeDone) << ngtcp2_strerror(q.serverReadRc);
    EXPECT_EQ(status, 0u);
    gnutls_datum_t alpn{};
    ASSERT_EQ(gnutls_alpn_get_selected_protocol(q.client.tls.get(), &alpn), 0);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size), kAlpn);
    EXPECT_EQ(ngtcp2_conn_get_negotiated_version(q.client.conn), NGTCP2_PROTO_VER_V1);
    // The transport parameters travelled in GnuTLS's extension both ways.
    const auto* serverParams = ngtcp2_conn_get_remote_transport_params(q.client.conn);
    const auto* clientParams = ngtcp2_conn_get_remote_transport_params(q.server.conn);
    ASSERT_NE(serverParams, nullptr);
    ASSERT_NE(clientParams, nullptr);
    // Both sides announce 1200 in transportParams(). The default is 0, so this value must have
    // come from the peer.
    EXPECT_EQ(serverParams->max_datagram_frame_size, 1200u);
    EXPECT_EQ(clientParams->max_datagram_frame_size, 1200u);

    sendDatagram(q.client, q.server, "datagram from the client");
    sendDatagram(q.server, q.client, "datagram from the server");
    // Comparing the whole vector also shows that the datagram arrived once and that nothing else
    // did.
    EXPECT_EQ(q.server.datagrams, std::vector<std::string>{"datagram from the client"});
    EXPECT_EQ(q.client.datagrams, std::vector<std::string>{"datagram from the server"});
  }
  gnutls_global_deinit();
}

}  // namespace
