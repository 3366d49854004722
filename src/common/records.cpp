// Placeholder so the package has a translation unit until its functions land.
