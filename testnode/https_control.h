// testnode/https_control.h
#pragma once

#include <string>

#include "testnode/control_exchange.h"
#include "testnode/ws_listener.h"

namespace testnode {

// The HTTPS Split control request on the TLS listener: POST /api/v3/sync/requests whose body
// is one sealed control frame, answered 200 with the sealed response frame as the body; the
// same exchange as on the other carriers, so "open" registers the session. A Host other
// than the node's gets 400, another method 405; an exchange that ends without an answer
// (no account opens the frame, the "close" fault) closes the connection unanswered. The
// account faults https_short_body and https_length_mismatch shape the body.
HttpHandler httpsControlHandler(const Accounts& accounts, ControlJournal& journal, const DataNodes& nodes,
                                std::string host);

}  // namespace testnode
