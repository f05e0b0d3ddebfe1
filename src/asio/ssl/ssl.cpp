// The compiled part of Asio's TLS layer, for the whole program.
#include "asio/ssl/ssl.h"

#include <boost/asio/ssl/impl/src.hpp>
