// The stand-in page of a build without the front end has nothing to run.
export {};
