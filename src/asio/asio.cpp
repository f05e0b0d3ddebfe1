// The compiled part of Asio, for the whole program.
#include "asio/asio.h"

#include <boost/asio/impl/src.hpp>
