// A test program around discovery, so that tests in any language can watch what one
// computer hears on the network:
//
//   discovery_peer --config-dir DIR discover [--name NAME] [--port N]
//                  [--listen] [--dial] [--no-mdns] [--no-beacon]
//
// It announces itself (session port N, or with --listen the port of a session
// listener it runs on all IPv4 addresses) and prints every discovery event as one JSON
// line on standard output: {"event":"discovered","uuid":…,"name":…,"os":…,"version":…,
// "addresses":[…],"port":…}. First it prints {"event":"ready","uuid":…,"port":…}.
// With --dial it dials each computer it hears of once; sessions that complete the intro
// print "session_up", failed dials "dial_failed". End of standard input stops
// discovery and ends the program. Logs go to standard error. --no-mdns and --no-beacon
// leave one discovery path out, so tests can check each alone.
//
// The subcommand lives in support/discover.cpp; session_peer offers it too.

#include <string>
#include <vector>

#include "peers/support/discover.hpp"

int main(int argc, char** argv) {
    return tandemdesk::peers::discover_command(std::vector<std::string>(argv + 1, argv + argc));
}
