// Builds devcluster's mds role parts that use the host's sockets into the cluster tests.
#include "devcluster/mds_role_host.h"
