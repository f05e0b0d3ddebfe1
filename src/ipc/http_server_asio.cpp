// The compiled parts of Asio and Beast, for the whole program.
#include "ipc/http_server_boost.h"

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
