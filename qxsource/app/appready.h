// The block that tells whoever started the engine that it is ready and what
// it serves (appready.cpp).
#pragma once

// Prints, on the console and in the debug log whatever "debugging" says: the
// target root; each server with the address and port its listener is bound
// to (read back from the socket), or why it is not listening; the settings
// file and the debug log as Linux paths; and how to stop the engine. Called
// once the launch documents are done (main thread).
void AppPrintReady();
