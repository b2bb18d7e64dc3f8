#pragma once

#include "zelkit/core/clock.h"

// The send-window operations are members of TDataExchangerBLI (data_exchanger_bli.h) and live in
// send_windows.cpp; the clock they read is the service's clock seam, zel::IClock.
