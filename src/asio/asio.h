#pragma once
// How every package includes Asio: compiled once, in asio.cpp, instead of in each translation
// unit that uses it. Include this in .cpp files and package-private headers only; Asio stays
// out of public headers.
#ifndef BOOST_ASIO_SEPARATE_COMPILATION
#define BOOST_ASIO_SEPARATE_COMPILATION
#endif
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
