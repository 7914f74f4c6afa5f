#include "app/shell/program_entry.hpp"

int main(int argc, char** argv) { return tandemdesk::app::program_entry(argc, argv); }
