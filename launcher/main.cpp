/*
 * Passes the arguments to KestrixMain, whose result becomes the exit code.
 */
#include "launcher/program/KestrixMain.h"

int main(int argc, char** argv)
{
    return KestrixMain(argc, argv);
}
