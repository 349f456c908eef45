// tessel-history FILE: prints the client history of a synchronised file.
#include <tessel/group.hpp>
#include <tessel/noinst/client_history_dump.hpp>

#include <exception>
#include <iostream>

// Exits with 0 after a full dump, 1 when opening or dumping throws, 2 on wrong usage.
int main(int argc, char** argv)
{
    // The program name counts too, so 2 means exactly one FILE.
    if (argc != 2) {
        std::cerr << "usage: tessel-history FILE\n";
        return 2;
    }
    try {
        tessel::Group group(argv[1], nullptr, tessel::Group::mode_ReadOnly);
        // Writes straight to stdout, so a throw midway can leave partial output there.
        tessel::_impl::dump_client_history(group, std::cout);
    }
    catch (const std::exception& e) {
        std::cerr << argv[1] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
