#include "shell/run.hpp"

int main(int argc, char** argv) { return korvane::shell::run(argc, argv); }
