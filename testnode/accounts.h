// testnode/accounts.h
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace testnode {

// A scripted misbehaviour of the control server towards one account.
enum class FaultKind {
  None,
  WrongKey,        // response sealed with another token
  BadLength,       // header length field set to a value of 16 or less
  TrailingBytes,   // random bytes after the JSON inside the plaintext (legal)
  Slow,            // answers after a delay
  Reject,          // a status other than "ok"
  ShortPlaintext,  // a 1-byte plaintext
  TruncatedJson,   // the JSON length field claims more than follows
  BadJson,         // JSON text that does not parse
  Close,           // closes without answering
  // Shapes only the answer to the HTTPS Split control POST; other carriers answer normally.
  HttpsShortBody,       // the first 50 bytes of the response frame as the body
  HttpsLengthMismatch,  // a byte after the frame, so its length field disagrees with the body
};

struct Fault {
  FaultKind kind = FaultKind::None;
  std::string wrongToken;             // wrong_key: "token" (default: the account token + "-wrong")
  std::uint16_t length = 16;          // bad_length: "length", 0–16
  std::size_t count = 32;             // trailing_bytes: "count"; truncated_json: "extra"
  std::chrono::milliseconds delay{0}; // slow: "delay_ms"
  std::string status = "error";       // reject: "status"
  std::string message;                // reject: "message" (omitted when empty)
  std::string text;                   // bad_json: "text"
};

// How the data node sends replies of a session.
enum class SuperframeMode { Auto, Always, Never };
// The order in which the node sends the fragments of a superframe.
enum class FragmentOrder { InOrder, Reversed, Duplicated, ReversedDuplicated };

// How a stream connection puts the frames it has queued on the wire.
enum class StreamWrites {
  Coalesced,  // everything queued in one write (over WebSocket: one message)
  Split,      // each frame as two writes, the length prefix and the frame, as clients write
};

struct ReplySettings {
  bool batch = true;  // answer an IPv4 batch with IPv4 batches when the client announced them
  SuperframeMode superframe = SuperframeMode::Auto;
  std::size_t superframeAbove = 1472;  // auto: frames larger than one Ethernet-sized datagram are split
  std::size_t fragmentSize = 1200;     // fragment bytes after the 20-byte header
  StreamWrites streamWrites = StreamWrites::Coalesced;
};

inline constexpr int kMaxLanes = 8;

// The HTTPS Split node's behaviour towards a session: how the downlink body is delimited,
// and scripted misbehaviour of the acknowledgements. Set from the account's "open"
// object and changeable while the session runs.
struct HttpsSettings {
  bool chunked = true;      // "downlink": "chunked", or "close" (the body ends with the connection)
  bool silentAcks = false;  // read POSTs and answer none
  bool ackBody = false;     // 204 with "Content-Length: 1" and one byte of body
  bool ackClose = false;    // 204 with "Connection: close", then the connection is closed
  std::chrono::milliseconds ackDelay{0};  // before each acknowledgement
  int foreign = 0;  // frames of another session before each downlink frame
};

// Scripted faults of a session's stream lanes (TCP lanes and the WebSocket stream).
struct LaneFaults {
  int max = kMaxLanes;      // lanes at once; a lane beyond is closed at its first frame
  std::uint64_t after = 0;  // once the session has opened this many frames (0: never)...
  int kill = 0;             // ...close the lane at this position (in joining order)...
  bool killAll = false;     // ...or every lane...
  std::chrono::milliseconds refuse{0};  // ...and refuse new data connections for this long
};

// A stream connection that stops reading: the node keeps it open and takes nothing more
// from it (its client's writes fill the buffers and block), for a while, then cuts it.
struct StallFault {
  std::uint64_t after = 0;  // once the session has opened this many frames (0: never)...
  int lane = 0;             // ...the connection at this position (in joining order) stops
  std::chrono::milliseconds hold{120000};  // and is cut after this long
};

// Scripted misbehaviour of the data node towards one session.
struct DataFaults {
  bool silentPings = false;  // never answer a ping
  int garbage = 0;           // random datagrams before each reply
  int replayed = 0;          // earlier frames sent again before each reply
  int foreign = 0;           // a frame and a fragment of another session, before each reply
  int flood = 0;             // data frames (a small IPv4 packet each) before each reply
  int malformed = 0;         // authentic IPv4 frames whose packet has IP version 0, before each reply
  // With IPv6: pairs of IPv6 frames before each reply, a small packet for another address
  // and a 1360-byte one for the tunnel address (above the QUIC datagram cap).
  int ipv6Probes = 0;
  FragmentOrder fragments = FragmentOrder::InOrder;
  LaneFaults lanes;
  StallFault stall;
};

// A port value meaning "the node's own": the listener of the transport the node chose.
inline constexpr int kNodePort = -1;

// What the control exchange answers "open" with, from the account's "open" object.
struct OpenSettings {
  std::string status = "ok";  // anything else rejects the open with message
  std::string message;
  std::string transport = "udp";
  // The transport by the client's preference word; a preference not listed gets transport.
  std::vector<std::pair<std::string, std::string>> transportFor;
  std::string cipher = "chacha20-poly1305";
  int dataPort = kNodePort;
  std::optional<int> udpPort;  // sent only when set
  std::string tunnelIP = "10.8.0.2";  // omitted when empty
  int tunnelMTU = 0;                  // omitted when 0
  int dataConnCount = 0;              // omitted when 0
  // Sent as they are; unset echoes the client's features this node supports.
  std::optional<std::vector<std::string>> dataFeatures;
  bool ipv6Enabled = false;
  std::string tunnelIPv6 = "fd00:8::2";
  int ipv6PrefixLength = 128;
  bool ipv6Unasked = false;  // enable IPv6 even when the client did not announce it
  std::string serverCapsJson;  // JSON texts passed through; empty = omitted
  std::string nodesJson;
  std::string routingJson;
  std::optional<std::string> sessionID;   // replaces the generated values (bad-response tests)
  std::optional<std::string> sessionKey;
  // Members written into the answer as given, over the ones built above: values the
  // settings would refuse (a data port of 70000, a negative MTU). Empty = none.
  std::string overrideJson;
  ReplySettings replies;
  DataFaults faults;
  HttpsSettings https;
};

struct Account {
  std::string token;
  // The members the server answers a profile request with, as a JSON object text in the
  // configuration's key order.
  std::string profileJson = "{}";
  Fault fault;
  std::optional<OpenSettings> open;  // unset: "open" is refused
};

// The accounts a control server knows, read from
// {"accounts":[{"token":"…","profile":{…},"fault":{"kind":"…",…},"open":{…}}]}.
class Accounts {
 public:
  static common::Result<Accounts> parse(std::string_view json);
  static common::Result<Accounts> load(const std::filesystem::path& path);

  void add(Account account) { list_.push_back(std::move(account)); }
  const Account* find(std::string_view token) const;
  std::vector<std::string> tokens() const;
  const std::vector<Account>& list() const { return list_; }

 private:
  std::vector<Account> list_;
};

// The configuration word of a fault kind ("wrong_key", …; "" for None).
std::string_view faultName(FaultKind kind);

}  // namespace testnode
