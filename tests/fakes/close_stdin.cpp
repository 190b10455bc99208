// Closes its input unread and ends, so a large input meets a pipe without reader.
#include <unistd.h>

int main() { ::close(0); }
