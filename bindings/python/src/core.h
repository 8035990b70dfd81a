// The core operations the extension module calls: building a native client
// from configuration text, and the three JSON-text operations.
#pragma once

#include "client.h"
#include "json_client.h"
#include "open_stream.h"
