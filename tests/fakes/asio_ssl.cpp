// The compiled parts of Asio's TLS layer for the stand-in cloud (the rest of Asio and Beast is
// compiled once, in the IPC package).
#define BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/asio/ssl/impl/src.hpp>
