#ifndef ERRORESTIMATE_H
#define ERRORESTIMATE_H

// The pessimistic estimate of a leaf's errors on unseen examples, by which pruning weighs a
// subtree against the leaf that would replace it: the training errors of the leaf plus the
// errors added here.
namespace ErrorEstimate {

// The errors added to the `errors` training errors of a leaf of `rows` training examples
// (rows > 0, 0 <= errors <= rows) at the confidence `confidence` (0 < confidence <= 0.5):
// - no errors: rows * (1 - confidence^(1 / rows));
// - fewer than one: that, plus `errors` times (the value for one error less that);
// - errors + 0.5 >= rows: rows - errors, never below 0;
// - otherwise the upper limit r of the Wilson interval with continuity correction, with z the
//   (1 - confidence) quantile of the normal distribution, less the errors: r * rows - errors.
double addedErrors(double rows, double errors, double confidence);

} // namespace ErrorEstimate

#endif // ERRORESTIMATE_H
