/*
 * Runs the shared consumer check from C; its result is the exit status.
 */
#include "../consumer.h"

int main(void) { return consumer_check(CONSUMER_NAME); }
