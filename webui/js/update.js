// Update checks and the update banner. Filled in by its own change.

export function startUpdateChecks() {}
