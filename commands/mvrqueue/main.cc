// mvrqueue: lists the job steps the resource manager knows.
#include <cstdlib>

#include "commands/mvrqueue/mvrqueue.h"

int main(int argc, char** argv) { return mvrqueue::mvrqueue_main(argc, argv); }
