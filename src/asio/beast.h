#pragma once
// How every package includes Beast's HTTP: like Asio (asio.h), compiled once, in beast.cpp.
#include "asio/asio.h"

#ifndef BOOST_BEAST_SEPARATE_COMPILATION
#define BOOST_BEAST_SEPARATE_COMPILATION
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
