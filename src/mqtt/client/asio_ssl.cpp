// The compiled TLS part of Asio, for the whole program.
#include "mqtt/client/asio_internal.h"

#include <boost/asio/ssl/impl/src.hpp>
