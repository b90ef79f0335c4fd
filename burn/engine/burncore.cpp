// BurnCore: the engine as one shared library whose whole surface is DLL_LL_GetLibObject and
// DLL_LL_ReleaseObject (pulled in from the engine library at link time).
