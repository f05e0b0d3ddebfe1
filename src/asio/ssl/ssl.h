#pragma once
// How every package includes Asio's TLS layer: compiled once, in ssl.cpp. Like asio/asio.h, for
// .cpp files and package-private headers only.
#include "asio/asio.h"

#include <boost/asio/ssl.hpp>
