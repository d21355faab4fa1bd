#include "internal/server/server.h"

int main() { quillet::server::Start(); }
