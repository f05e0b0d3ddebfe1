// The compiled part of Beast, for the whole program.
#include "asio/beast.h"

#include <boost/beast/src.hpp>
