UUID=1234-5678 /boot ext2 defaults 1 2 
proc /proc proc defaults 0 0
/srv/home /home2 none bind 0 0
host:/export /mnt nfs defaults 0 0
# Bootability restore: Change id = X
