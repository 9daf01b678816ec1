// The public header used from C++: its declarations have C linkage.
#include <cstdio>

extern "C" {
#include "../consumer.h"
}

int main() { return consumer_check(CONSUMER_NAME); }
