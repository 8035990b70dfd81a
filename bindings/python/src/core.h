// The core operations the extension module calls: building a native client
// from configuration text, and the three JSON-text operations.
#pragma once

#include "client/client.h"
#include "client/json_client.h"
#include "client/open_stream.h"
