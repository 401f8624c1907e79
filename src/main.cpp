#include "app/run_app.h"

int main(int argc, char** argv) { return quilm::app::run_app(argc, argv); }
