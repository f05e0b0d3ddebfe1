#pragma once
// Package-private: how this package includes Asio and its TLS layer, both compiled once for the
// whole program (the packages asio and asio/ssl).
#include "asio/ssl/ssl.h"
