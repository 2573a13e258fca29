#include "master_thread.h"

// The download run is not built yet: a job ends at once, and nothing pretends
// to have reached the camera.
void MasterThread::run()
{
    emit ProcessFinishSignals();
}
