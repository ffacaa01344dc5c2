// Pictures compiled into the program, decoded from memory.
#include "launcher/embedded_png.h"

#include <wx/mstream.h>

int decode_embedded_png(embedded_png png, wxImage *image)
{
    wxMemoryInputStream stream(png.data, png.size);
    if (image->LoadFile(stream, wxBITMAP_TYPE_PNG) && image->IsOk())
        return 1;
    image->Destroy();
    return 0;
}
