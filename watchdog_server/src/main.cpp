#include "application/thread.h"

int main() {
  quorent::application::run_main([] { return 0; });
}
