// The response envelope and the /pbx route group.
#pragma once
