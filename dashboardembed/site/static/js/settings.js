// Development mode answers the page's requests from the sample files beside index.html instead
// of the agent. The built-in copy keeps it off; a developer switches it on by placing an edited
// copy of this file in <persist>/dashboard/static/js/, which the agent serves in its place.
export const DEVELOPMENT_MODE = false;
