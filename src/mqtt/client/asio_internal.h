#pragma once
// Package-private: how this package includes Asio. Asio itself is compiled once for the whole
// program (by the ipc package); only its TLS part, which nothing else uses, is compiled here
// (asio_ssl.cpp).
#ifndef BOOST_ASIO_SEPARATE_COMPILATION
#define BOOST_ASIO_SEPARATE_COMPILATION
#endif
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
