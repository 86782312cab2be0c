// Outgoing requests to the CRMs.
#pragma once
