# CMake generated Testfile for 
# Source directory: /work/wt/lead
# Build directory: /work/wt/lead/build/host-sanitize
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/lead/build/host-sanitize/test_sim[1]_include.cmake")
