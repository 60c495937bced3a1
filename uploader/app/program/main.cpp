/*
 * Hands the command line and a local factory to zelUploaderMain() and exits with its result.
 */
#include "uploader/app/ZelUploaderProgram.h"

int main(int argc, char** argv)
{
    ZelUploaderProgramFactory factory;
    return zelUploaderMain(argc, argv, factory);
}
