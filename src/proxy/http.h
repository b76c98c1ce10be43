// src/proxy/http.h
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>
#include <utility>

#include "proxy/conn.h"

namespace proxy {

using requestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using responseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Reads one message head through fb (bytes read beyond it stay in fb). ErrEOF when the
// stream ended cleanly before any byte of it.
template <bool isRequest>
Task<Status> readHead(StreamConn& c, boost::beast::flat_buffer& fb,
                      boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p);

// The next piece of the body into out; 0 when the body is complete.
template <bool isRequest>
Task<Result<std::size_t>> readBodyPiece(StreamConn& c, boost::beast::flat_buffer& fb,
                                        boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p,
                                        std::span<std::uint8_t> out);

void removeHopHeaders(boost::beast::http::fields& h);
bool expectsContinue(const boost::beast::http::fields& h);
// The dial error as an HTTP status and reply text.
int httpErrorStatus(const common::Error& err);
std::string dialErrorText(const common::Error& err);
std::string httpErrorReply(int status, std::string_view text);

// Where a plain request goes: host, port and origin form; the error reply text otherwise.
struct forwardTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string hostHeader;
  std::string origin;
};
Result<forwardTarget> parseForwardTarget(std::string_view requestTarget);

}  // namespace proxy
