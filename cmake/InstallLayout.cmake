# What `make install` puts under the prefix besides bin/quorvane and
# share/applications/quorvane.desktop: each icon as <size folder>:<file in manifest/icons>.
set(QUORVANE_INSTALLED_ICONS
    32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png)
