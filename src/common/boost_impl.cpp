// src/common/boost_impl.cpp
// Compiles the Boost libraries we use header-only exactly once for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
