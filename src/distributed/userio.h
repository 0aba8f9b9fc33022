#ifndef USERIO_H
#define USERIO_H

// The user's standard output and error on the first rank. Started by decisiontree-mpirun, the
// first rank takes the launcher's own descriptors over its socket (DECISIONTREE_MPI_IO), so that
// what it writes reaches the user's files in the order written, with their errors seen here;
// the run's status goes back the same way, and MPI is told the process ended well, so that it
// adds no banner of its own.
namespace UserIo {

// On the first rank: takes the launcher's descriptors when it offers them. False when it offers
// none (a run by mpirun itself) or they cannot be had; the rank then keeps its own.
bool take();
// The status the process should end with, once the launcher (if any) has been told `status`.
int tell(int status);

} // namespace UserIo

#endif // USERIO_H
