#include "httpclient/httpclient.h"
